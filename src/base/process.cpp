#include "base/process.h"

#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Creates a close-on-exec pipe (or, for stdin, a socket pair: a child that
// stops reading then gives EPIPE on send instead of SIGPIPE for this whole
// process). [0] is the read end, [1] the write end.
bool makeChannel(Fd& readEnd, Fd& writeEnd, bool socket) {
  int fds[2];
  int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC);
  if (rc != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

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
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Pointers into `strings`, ending in nullptr, as execve wants them.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void appendCapped(std::string& into, const char* data, std::size_t n, std::size_t limit, bool& truncated) {
  if (limit != 0 && into.size() + n > limit) {
    n = into.size() < limit ? limit - into.size() : 0;
    truncated = true;
  }
  into.append(data, n);
}

struct ForkedChild {
  pid_t pid = -1;
  std::string error;  // when pid < 0
  bool setupFailed = false;
};

// The posix_spawn path of runProcess done by hand, with spec.childSetup run
// just before the exec. `inFd` is the child's end of the input channel (-1:
// /dev/null), `outFd` and `errFd` the write ends of the capture pipes (-1
// when not captured). Between fork and exec only async-signal-safe calls.
ForkedChild forkWithSetup(const ProcessSpec& spec, int inFd, int outFd, int errFd) {
  ForkedChild out;
  std::string path = findProgram(spec.argv[0]);
  if (path.empty()) {
    out.error = errnoText(ENOENT);
    return out;
  }
  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);
  const char* dir = spec.workingDir.empty() ? nullptr : spec.workingDir.c_str();
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.open()) {
    out.error = fmt::format("failed to open /dev/null: {}", errnoText(errno));
    return out;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.error = fmt::format("failed to create pipe: {}", errnoText(errno));
    return out;
  }
  Fd reportRead(report[0]);
  sigset_t none;
  sigemptyset(&none);
  const ChildSetup* setup = spec.childSetup;

  pid_t pid = ::fork();
  if (pid == 0) {
    // The report: the errno value, then the failed step's name (none: the exec).
    auto fail = [&](int err, const char* step) {
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      if (step) n = ::write(report[1], step, std::strlen(step));
      ::_exit(127);
    };
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto place = [&](int from, int to) {
      if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
      return ::dup2(from, to) == to;
    };
    if (!place(inFd >= 0 ? inFd : null.get(), 0)) fail(errno, "failed to set up standard input");
    if (spec.stdoutTo == Output::capture || spec.stdoutTo == Output::discard) {
      if (!place(spec.stdoutTo == Output::capture ? outFd : null.get(), 1)) {
        fail(errno, "failed to set up standard output");
      }
    }
    int errTo = spec.stderrTo == Output::capture   ? errFd
                : spec.stderrTo == Output::merge   ? 1
                : spec.stderrTo == Output::discard ? null.get()
                                                   : -1;
    if (errTo >= 0 && !place(errTo, 2)) fail(errno, "failed to set up standard error");
    if (dir && ::chdir(dir) != 0) fail(errno, nullptr);
    const char* step = "child setup";
    if (int err = setup->apply(step); err != 0) fail(err, step);
    // Keep only 0-2 and the report pipe, which closes itself on exec.
    if (report[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    ::execve(path.c_str(), argv.data(), envp.data());
    fail(errno, nullptr);
  }
  int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    out.error = fmt::format("fork: {}", errnoText(forkErr));
    return out;
  }
  // Closes the race with a kill of the group before the child has made it.
  ::setpgid(pid, pid);
  // Empty when the exec succeeded: the pipe closed on exec.
  std::array<char, 256> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(reportRead.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof(int)) {
    out.pid = pid;
    return out;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  std::memcpy(&err, buf.data(), sizeof err);
  std::string step(buf.data() + sizeof err, got - sizeof err);
  out.setupFailed = !step.empty();
  out.error = step.empty() ? errnoText(err) : fmt::format("{}: {}", step, errnoText(err));
  return out;
}

// The descriptors of one run: capture pipes, the input channel and the
// eventfd a stop request writes to.
struct Channels {
  Fd outRead, outWrite, errRead, errWrite, inChild, inWrite, wake;
};

// Opens what `spec` asks for; the reason when something cannot be made.
std::optional<std::string> openChannels(const ProcessSpec& spec, Channels& ch) {
  if (spec.stdoutTo == Output::capture && !makeChannel(ch.outRead, ch.outWrite, false)) {
    return fmt::format("failed to create pipe: {}", errnoText(errno));
  }
  if (spec.stderrTo == Output::capture && !makeChannel(ch.errRead, ch.errWrite, false)) {
    return fmt::format("failed to create pipe: {}", errnoText(errno));
  }
  if (spec.input && !makeChannel(ch.inChild, ch.inWrite, true)) {
    return fmt::format("failed to create socket pair: {}", errnoText(errno));
  }
  ch.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ch.wake.open()) return fmt::format("failed to create eventfd: {}", errnoText(errno));
  return std::nullopt;
}

// The child's standard streams, as posix_spawn file actions.
void addStreamActions(const ProcessSpec& spec, const Channels& ch, posix_spawn_file_actions_t& actions) {
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&actions, ch.inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.stdoutTo == Output::capture) {
    posix_spawn_file_actions_adddup2(&actions, ch.outWrite.get(), 1);
  } else if (spec.stdoutTo == Output::discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  switch (spec.stderrTo) {
    case Output::capture: posix_spawn_file_actions_adddup2(&actions, ch.errWrite.get(), 2); break;
    case Output::merge: posix_spawn_file_actions_adddup2(&actions, 1, 2); break;
    case Output::discard: posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); break;
    case Output::inherit: break;
  }
}

// Starts the child with posix_spawn in a process group of its own, with
// default signal handling and nothing blocked.
ForkedChild spawnChild(const ProcessSpec& spec, const Channels& ch) {
  SpawnAttr sp;
  addStreamActions(spec, ch, sp.actions);
  // No other descriptor of this process (connections, the keychain) is handed on.
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
  if (!spec.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&sp.actions, spec.workingDir.c_str());
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);
  const std::string& program = spec.argv[0];
  bool usePath = program.find('/') == std::string::npos;
  ForkedChild out;
  pid_t pid = -1;
  int rc = usePath ? posix_spawnp(&pid, program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data())
                   : posix_spawn(&pid, program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data());
  if (rc != 0) {
    out.error = errnoText(rc);
  } else {
    out.pid = pid;
  }
  return out;
}

// Watches a started child until it has ended and its output is read: feeds
// its input, captures its output, and ends its group (SIGTERM, then SIGKILL
// after the grace) on the deadline or a stop request.
class ChildWatch {
 public:
  ChildWatch(const ProcessSpec& spec, pid_t pid, Channels& ch, ProcessResult& res, Clock::time_point deadlineAt)
      : spec_(spec),
        pid_(pid),
        ch_(ch),
        res_(res),
        deadlineAt_(deadlineAt),
        // The child is only reaped at the very end, so its id, which is also
        // the group id, cannot be reused while we may still signal the group.
        pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

  // One round: the kill steps due, one poll, what it found. False once the
  // child has exited and its output is drained (or the drain time is over).
  bool step(const std::stop_token& stop) {
    auto now = Clock::now();
    if (!exited_ && !killing_ && now >= deadlineAt_) startKill(ProcessEnd::timedOut);
    if (!exited_ && killing_ && !killed_ && now >= killAt_) {
      signalGroup(SIGKILL);
      killed_ = true;
    }
    if (exited_ && ((!ch_.outRead.open() && !ch_.errRead.open()) || now >= drainUntil_)) return false;

    Polled p = pollOnce(now);
    if (p.ready < 0 && errno != EINTR) return false;
    if (p.ready > 0) {
      drain(p, p.outIdx, ch_.outRead, res_.out, res_.outTruncated);
      drain(p, p.errIdx, ch_.errRead, res_.err, res_.errTruncated);
      if (p.inIdx >= 0 && (p.fds[p.inIdx].revents & (POLLOUT | POLLHUP | POLLERR))) feedInput();
      if (p.wakeIdx >= 0 && (p.fds[p.wakeIdx].revents & POLLIN)) startKill(ProcessEnd::cancelled);
    }
    if (!exited_ && (p.pidIdx < 0 || p.ready == 0 || (p.fds[p.pidIdx].revents & POLLIN))) checkExited();
    if (!exited_ && stop.stop_requested()) startKill(ProcessEnd::cancelled);
    return true;
  }

  // Whatever of the group still holds the pipes after the grace period is
  // killed; so is everything left after a time-out or cancellation. Then the
  // child is reaped and its end recorded.
  void reap() {
    if (ch_.outRead.open() || ch_.errRead.open() || killing_) signalGroup(SIGKILL);
    int waited = 0;
    while (::waitpid(pid_, &waited, 0) < 0 && errno == EINTR) {
    }
    if (killing_) return;
    if (WIFEXITED(waited)) {
      res_.end = ProcessEnd::exited;
      res_.exitStatus = WEXITSTATUS(waited);
    } else {
      res_.end = ProcessEnd::signaled;
    }
  }

 private:
  struct Polled {
    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1, wakeIdx = -1;
    int ready = 0;
  };

  Polled pollOnce(Clock::time_point now) {
    Polled p;
    auto add = [&](const Fd& fd, short events) {
      if (!fd.open()) return -1;
      p.fds[p.n] = {fd.get(), events, 0};
      return static_cast<int>(p.n++);
    };
    p.outIdx = add(ch_.outRead, POLLIN);
    p.errIdx = add(ch_.errRead, POLLIN);
    p.inIdx = add(ch_.inWrite, POLLOUT);
    p.pidIdx = !exited_ ? add(pidfd_, POLLIN) : -1;
    p.wakeIdx = !killing_ && !exited_ ? add(ch_.wake, POLLIN) : -1;
    Clock::time_point until = exited_ ? drainUntil_ : killing_ && !killed_ ? killAt_ : deadlineAt_;
    if (killed_ && !exited_) until = now + milliseconds(50);
    int timeout = pollTimeout(now, until);
    if (!pidfd_.open() && !exited_) timeout = std::min(timeout, 20);  // no pidfd: look now and then
    p.ready = ::poll(p.fds.data(), p.n, timeout);
    return p;
  }

  void drain(const Polled& p, int idx, Fd& fd, std::string& text, bool& truncated) {
    if (idx < 0 || !(p.fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
    ssize_t got = ::read(fd.get(), buffer_.data(), buffer_.size());
    if (got > 0) {
      appendCapped(text, buffer_.data(), static_cast<std::size_t>(got), spec_.captureLimit, truncated);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  void feedInput() {
    const std::string& input = *spec_.input;
    ssize_t w = ::send(ch_.inWrite.get(), input.data() + written_, input.size() - written_, MSG_NOSIGNAL);
    if (w > 0) written_ += static_cast<std::size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == input.size()) ch_.inWrite.reset();
  }

  void signalGroup(int sig) { ::kill(-pid_, sig); }

  void startKill(ProcessEnd why) {
    if (killing_) return;
    res_.end = why;
    killing_ = true;
    killAt_ = Clock::now() + spec_.termGrace;
    signalGroup(SIGTERM);
  }

  void checkExited() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      exited_ = true;
      ch_.inWrite.reset();
      if (killing_ && !killed_) {
        signalGroup(SIGKILL);
        killed_ = true;
      }
      drainUntil_ = Clock::now() + spec_.drainGrace;
    }
  }

  const ProcessSpec& spec_;
  pid_t pid_;
  Channels& ch_;
  ProcessResult& res_;
  const Clock::time_point deadlineAt_;
  Fd pidfd_;
  bool exited_ = false;
  bool killing_ = false;  // SIGTERM sent
  bool killed_ = false;   // SIGKILL sent
  Clock::time_point killAt_{};
  Clock::time_point drainUntil_{};
  std::size_t written_ = 0;
  std::array<char, 65536> buffer_;
};

}  // namespace

std::string findProgram(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void setVariable(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
  if (value) env.push_back(fmt::format("{}={}", name, *value));
}

ProcessResult runProcess(const ProcessSpec& spec, std::stop_token stop, Deadline deadline) {
  assert(!spec.argv.empty());
  assert(spec.stdoutTo != Output::merge);
  ProcessResult res;
  auto started = Clock::now();
  auto finish = [&]() -> ProcessResult& {
    res.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    return res;
  };

  Channels ch;
  if (auto why = openChannels(spec, ch)) {
    res.end = ProcessEnd::startFailed;
    res.error = std::move(*why);
    return finish();
  }
  ForkedChild child = spec.childSetup ? forkWithSetup(spec, ch.inChild.get(), ch.outWrite.get(), ch.errWrite.get())
                                      : spawnChild(spec, ch);
  // The child's ends belong to the child now.
  ch.outWrite.reset();
  ch.errWrite.reset();
  ch.inChild.reset();
  if (child.pid < 0) {
    res.end = ProcessEnd::startFailed;
    res.setupFailed = child.setupFailed;
    res.error = std::move(child.error);
    return finish();
  }
  if (ch.inWrite.open()) ::fcntl(ch.inWrite.get(), F_SETFL, ::fcntl(ch.inWrite.get(), F_GETFL) | O_NONBLOCK);
  if (spec.input && spec.input->empty()) ch.inWrite.reset();

  ChildWatch watch(spec, child.pid, ch, res, deadline.when().value_or(Clock::time_point::max()));
  std::stop_callback onStop(stop, [fd = ch.wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  while (watch.step(stop)) {
  }
  watch.reap();
  return finish();
}

Status launchDetached(const ProcessSpec& spec) {
  assert(!spec.argv.empty());
  const std::string& name = spec.argv[0];
  std::string path = findProgram(name);
  if (path.empty()) return fail(Errc::notFound, fmt::format("{}: {}", name, errnoText(ENOENT)));
  // Everything the children need is prepared here: after fork() in a process
  // with threads only async-signal-safe calls are allowed.
  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);
  const char* dir = spec.workingDir.empty() ? nullptr : spec.workingDir.c_str();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return fail(Errc::io, fmt::format("failed to create pipe: {}", errnoText(errno)));
  }
  sigset_t none;
  sigemptyset(&none);

  // The middle child starts the real one and exits at once; we reap it here,
  // and the real child, now an orphan, is reaped by init when it ends.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    auto tell = [&](int err) {
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    pid_t child = ::fork();
    if (child < 0) tell(errno);
    if (child > 0) ::_exit(0);
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) tell(errno);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // Keep only 0-2 and the report pipe, which closes itself on exec.
    if (report[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    if (dir && ::chdir(dir) != 0) tell(errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    tell(errno);
  }
  int forkErr = errno;
  ::close(report[1]);
  Fd reportRead(report[0]);
  if (middle < 0) return fail(Errc::io, fmt::format("{}: fork: {}", name, errnoText(forkErr)));
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Empty when exec succeeded: the pipe closed on exec.
  int err = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    return fail(err == ENOENT ? Errc::notFound : Errc::unavailable, fmt::format("{}: {}", name, errnoText(err)));
  }
  return {};
}

}  // namespace base
