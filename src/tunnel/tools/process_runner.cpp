#include "tunnel/tools/process_runner.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tunnel::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGTERM the command gets this long to end before SIGKILL.
constexpr milliseconds kTermGrace{2000};
// Once the shell has ended, output still arriving from its other processes
// is collected this long before they are killed.
constexpr milliseconds kDrainGrace{250};

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

int pollTimeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

struct SpawnAttr {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

RunOutcome runGuarded(const RunRequest& req, std::stop_token stop, base::Deadline deadline) {
  RunOutcome out;
  auto started = Clock::now();
  auto finish = [&](RunOutcome& o) -> RunOutcome& {
    o.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    return o;
  };

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    out.error = fmt::format("failed to create pipe: {}", errnoText(errno));
    return finish(out);
  }
  Fd outRead(outPipe[0]);
  Fd outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    out.error = fmt::format("failed to create pipe: {}", errnoText(errno));
    return finish(out);
  }
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    out.error = fmt::format("failed to create eventfd: {}", errnoText(errno));
    return finish(out);
  }

  SpawnAttr sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&sp.actions, errWrite.get(), 2);
  // No other descriptor of this process (connections, the keychain) is handed on.
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
  if (!req.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&sp.actions, req.workingDir.c_str());
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const std::string& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool usePath = req.program.find('/') == std::string::npos;
  int rc = usePath ? posix_spawnp(&pid, req.program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data())
                   : posix_spawn(&pid, req.program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data());
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    out.error = fmt::format("fork/exec {}: {}", req.program, errnoText(rc));
    return finish(out);
  }

  // The shell is only reaped at the very end, so its id, which is also the
  // group id, cannot be reused while we may still signal the group.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::stop_callback onStop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  auto limit = base::Deadline::earliest(deadline, base::Deadline::after(req.timeout));
  auto deadlineAt = *limit.when();
  bool exited = false;
  bool killing = false;  // SIGTERM sent
  bool killed = false;   // SIGKILL sent
  Clock::time_point killAt{};
  Clock::time_point drainUntil{};
  bool outOpen = true;
  bool errOpen = true;

  auto signalGroup = [&](int sig) { ::kill(-pid, sig); };
  auto startKill = [&](RunEnd why) {
    if (killing) return;
    out.end = why;
    killing = true;
    killAt = Clock::now() + kTermGrace;
    signalGroup(SIGTERM);
  };
  auto checkExited = [&] {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
      if (killing && !killed) {
        signalGroup(SIGKILL);
        killed = true;
      }
      drainUntil = Clock::now() + kDrainGrace;
    }
  };

  std::array<char, 65536> buffer;
  for (;;) {
    auto now = Clock::now();
    if (!exited && !killing) {
      if (now >= deadlineAt) startKill(RunEnd::timedOut);
    }
    if (!exited && killing && !killed && now >= killAt) {
      signalGroup(SIGKILL);
      killed = true;
    }
    if (exited && ((!outOpen && !errOpen) || now >= drainUntil)) break;

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (outOpen) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (errOpen) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errRead.get(), POLLIN, 0};
    }
    if (!exited && pidfd.get() >= 0) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!killing && !exited) {
      wakeIdx = static_cast<int>(n);
      fds[n++] = {wake.get(), POLLIN, 0};
    }
    Clock::time_point until = exited ? drainUntil : killing && !killed ? killAt : deadlineAt;
    if (killed && !exited) until = now + milliseconds(50);
    int timeout = pollTimeout(now, until);
    if (pidfd.get() < 0 && !exited) timeout = std::min(timeout, 20);  // no pidfd: look now and then
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) break;

    auto drain = [&](int idx, Fd& fd, std::string& text, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    if (ready > 0) {
      drain(outIdx, outRead, out.stdoutText, outOpen);
      drain(errIdx, errRead, out.stderrText, errOpen);
      if (wakeIdx >= 0 && (fds[wakeIdx].revents & POLLIN)) startKill(RunEnd::cancelled);
    }
    if (!exited && (pidIdx < 0 || ready == 0 || (fds[pidIdx].revents & POLLIN) || pidfd.get() < 0)) {
      checkExited();
    }
    if (!exited && stop.stop_requested()) startKill(RunEnd::cancelled);
  }

  // Whatever of the group still holds the pipes after the grace period is
  // killed; so is everything left after a time-out or cancellation.
  if ((outOpen || errOpen) || killing) signalGroup(SIGKILL);
  int waited = 0;
  while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
  }
  if (!killing) {
    if (WIFEXITED(waited)) {
      out.end = RunEnd::exited;
      out.exitStatus = WEXITSTATUS(waited);
    } else {
      out.end = RunEnd::signaled;
      out.exitStatus = -1;
    }
  } else {
    out.exitStatus = -1;
  }
  return finish(out);
}

}  // namespace tunnel::tools
