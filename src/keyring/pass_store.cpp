// The `pass` password store back-end. Entries live under
// "tesmiro-assistant/<key>" in the store. `pass` runs as a child process with
// an argument vector (never through a shell), in its own process group, with
// a time limit after which the group is killed; the child is always reaped.
#include "keyring/backends.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace keyring::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// gpg may wait for its agent or a passphrase; a stuck child must not hang the command.
constexpr auto kPassTimeout = 25s;

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks `name` up on PATH the way a shell would.
std::string findOnPath(std::string_view name) {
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

std::string storeDir() {
  if (const char* dir = std::getenv("PASSWORD_STORE_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fmt::format("{}/.password-store", home ? home : "");
}

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Runs `argv` with `input` on its standard input and collects both outputs.
// Standard input is a socket so that a child that stops reading gives EPIPE
// on send (MSG_NOSIGNAL) instead of a SIGPIPE for the whole program.
base::Result<ProcessResult> run(const std::vector<std::string>& argv, std::string_view input) {
  Pipe in, out, err;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fds) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 ||
      ::pipe2(err.fds, O_CLOEXEC) != 0) {
    return base::fail(base::Errc::io, fmt::format("pipe: {}", errnoText(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(base::Errc::unavailable, fmt::format("run {}: {}", argv[0], errnoText(rc)));
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  for (int fd : {in.fds[1], out.fds[0], err.fds[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) in.closeEnd(1);
  const auto deadline = Clock::now() + kPassTimeout;
  bool timedOut = false;
  bool reaped = false;
  int status = 0;
  auto drain = [&](int& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || errno != EAGAIN) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {out.fds[0], err.fds[0]})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    if (in.fds[1] >= 0) fds[n++] = {in.fds[1], POLLOUT, 0};
    // Wake now and then to notice a child that has exited while something it
    // started (such as gpg-agent) still holds its output open.
    int ready = ::poll(fds, n, static_cast<int>(std::min(left, 100ms).count()));
    if (ready < 0 && errno != EINTR) break;
    if (in.fds[1] >= 0) {
      ssize_t w = ::send(in.fds[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.closeEnd(1);
    }
    if (out.fds[0] >= 0) drain(out.fds[0], result.out);
    if (err.fds[0] >= 0) drain(err.fds[0], result.err);
    if (ready == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  if (reaped) {  // what the child wrote just before it exited
    if (out.fds[0] >= 0) drain(out.fds[0], result.out);
    if (err.fds[0] >= 0) drain(err.fds[0], result.err);
  }
  if (timedOut) ::kill(-pid, SIGKILL);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    return base::fail(base::Errc::timedOut,
                      fmt::format("{} did not finish within {} s", argv[0],
                                  std::chrono::duration_cast<std::chrono::seconds>(kPassTimeout).count()));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The first non-empty line of what the child wrote on its error output.
std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

class PassBackend final : public Backend {
 public:
  PassBackend(std::string program, std::string dir) : program_(std::move(program)), dir_(std::move(dir)) {}

  std::string name() const override { return "pass"; }

  base::Result<std::string> get(const std::string& key) override {
    if (!exists(key)) return std::unexpected(notFoundError());
    auto r = run({program_, "show", "--", entry(key)}, {});
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) {
      if (!exists(key)) return std::unexpected(notFoundError());
      return failure("show", *r);
    }
    return std::move(r->out);
  }

  base::Status set(const std::string& key, const std::string& value) override {
    // --multiline stores standard input byte for byte, so show returns it unchanged.
    auto r = run({program_, "insert", "--multiline", "--force", "--", entry(key)}, value);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) return failure("insert", *r);
    return {};
  }

  base::Status remove(const std::string& key) override {
    if (!exists(key)) return {};
    auto r = run({program_, "rm", "--force", "--", entry(key)}, {});
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0 && exists(key)) return failure("rm", *r);
    return {};
  }

 private:
  static std::string entry(const std::string& key) {
    return fmt::format("{}/{}", kServiceName, passEntryName(key));
  }

  bool exists(const std::string& key) const {
    struct stat st {};
    return ::stat(fmt::format("{}/{}.gpg", dir_, entry(key)).c_str(), &st) == 0;
  }

  static std::unexpected<base::Error> failure(std::string_view op, const ProcessResult& r) {
    std::string why = firstLine(r.err);
    if (why.empty()) why = r.exitCode < 0 ? "killed by a signal" : fmt::format("exit status {}", r.exitCode);
    return base::fail(base::Errc::unavailable, fmt::format("pass {}: {}", op, why));
  }

  std::string program_;
  std::string dir_;
};

}  // namespace

std::string passEntryName(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("._:@+-").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Backend>> openPass() {
  std::string program = findOnPath("pass");
  if (program.empty()) return base::fail(base::Errc::unavailable, "pass is not installed");
  std::string dir = storeDir();
  struct stat st {};
  if (::stat((dir + "/.gpg-id").c_str(), &st) != 0) {
    return base::fail(base::Errc::unavailable, fmt::format("the password store {} is not initialised", dir));
  }
  return std::unique_ptr<Backend>(std::make_unique<PassBackend>(std::move(program), std::move(dir)));
}

}  // namespace keyring::detail
