/*
 * Starts the built program in two ways. runBinary builds an argv, optionally prefixed with setpriv
 * and a ulimit shell. It passes the merged environment, working directory and input to
 * base::runProcess, and returns the status and both outputs. Background spawns a program with
 * posix_spawn, and a reader thread appends its stdout and stderr under mu_. Each append and the
 * final pipe close notify cv_, so waitFor and wait can block on them.
 */
#include "support/run_binary.h"

#include "base/process.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace e2e {

namespace {

std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env = base::currentEnvironment();
  // Changes are applied to a copy of this process's environment; a nullopt value removes the
  // variable.
  for (const auto& [name, value] : changes) base::setVariable(env, name, value);
  return env;
}

}  // namespace

const std::string& binaryPath() {
  static const std::string path = TA_BINARY;
  return path;
}

RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options) {
  base::ProcessSpec spec;
  if (options.uid) {
    // setpriv drops to the user and group before it runs the program.
    spec.argv = {"setpriv", fmt::format("--reuid={}", *options.uid), fmt::format("--regid={}", *options.uid),
                 "--clear-groups"};
  }
  if (options.fileSizeBlocks) {
    // The shell ignores SIGXFSZ, sets the limit from $1, shifts it off and execs the rest. Both
    // the limit and the ignored signal carry over to the program; the second "sh" fills $0.
    spec.argv.insert(spec.argv.end(), {"sh", "-c", "trap '' XFSZ && ulimit -f \"$1\" && shift && exec \"$@\"", "sh",
                                       std::to_string(*options.fileSizeBlocks)});
  }
  spec.argv.push_back(binaryPath());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = childEnvironment(options.env);
  spec.workingDir = options.cwd;
  spec.input = options.input;
  base::ProcessResult r =
      base::runProcess(spec, {}, base::Deadline::after(std::chrono::milliseconds(options.timeoutMs)));
  RunResult result;
  // A program killed by a signal or stopped at the deadline reports -1, not an exit code.
  result.status = r.end == base::ProcessEnd::exited ? r.exitStatus : -1;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

namespace {

Background::Program underTest(const std::vector<std::string>& args) {
  Background::Program program{{binaryPath()}};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  return program;
}

}  // namespace

Background::Background(const std::vector<std::string>& args, const EnvChanges& envChanges,
                       const std::filesystem::path& cwd)
    : Background(underTest(args), envChanges, cwd) {}

Background::Background(const Program& program, const EnvChanges& envChanges, const std::filesystem::path& cwd) {
  std::vector<std::string> env = childEnvironment(envChanges);
  std::vector<std::string> argStrings = program.argv;
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  for (auto& s : argStrings) argv.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  int out[2], err[2];
  // When a pipe cannot be made, pid_ stays -1 and no reader starts, so wait returns -1 and waitFor
  // runs out its timeout.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A failed spawn only sets pid_ to -1; the reader still starts and ends once the write ends are
  // closed.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are already closed, so each pipe reaches end of file when the child's
  // copies close, which ends readAll.
  reader_ = std::jthread([this, o = out[0], e = err[0]] { readAll(o, e); });
}

Background::~Background() {
  // Only a program that wait has not reaped is killed and reaped; the jthread member then joins
  // the reader.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Background::waitForOut(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

bool Background::waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

void Background::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Background::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A program killed by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Joining here means out() and err() hold everything read before wait returns.
      reader_.join();
      return status_;
    }
    // Wait on the output pipes closing rather than spinning.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return closed_; });
  }
  return -1;
}

std::string Background::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Background::err() {
  std::lock_guard lock(mu_);
  return err_;
}

void Background::readAll(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Background::waitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait can succeed because the pipes closed, not because the text arrived. The second find
  // then turns that case into false.
  return cv_.wait_for(lock, timeout, [&] { return stream.find(text) != std::string::npos || closed_; }) &&
         stream.find(text) != std::string::npos;
}

}  // namespace e2e
