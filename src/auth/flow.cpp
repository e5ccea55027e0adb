#include "auth/flow.h"

#include "auth/callback_server.h"
#include "auth/pkce.h"
#include "base/process.h"
#include "net/url.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {
namespace {

// True when a TCP listener can be opened on host:port right now.
bool canListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The same option the callback server sets, so both agree on what is free.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// True when a read from terminal `fd` cannot stop this process: it is the
// terminal's foreground, or the terminal is not its controlling one.
bool inForeground(int fd) {
  const pid_t group = ::tcgetpgrp(fd);
  return group == ::getpgrp() || (group < 0 && errno == ENOTTY);
}

// Reads the lines typed or pasted on a terminal while a sign-in waits and
// hands each to `onLine`, on a thread of its own. It never changes the
// terminal's modes, reads only while this process is the terminal's foreground
// (a read from the background would stop the process), and ends, joined, when
// it is destroyed, so that no read outlives it. It gives up at the end of the
// input or when the terminal is gone.
class TerminalLines {
 public:
  TerminalLines(int fd, std::function<void(const std::string&)> onLine) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::jthread([this, fd, onLine = std::move(onLine)](std::stop_token stop) {
      std::stop_callback wakeUp(stop, [this] { [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1); });
      std::string pending;
      char buf[4096];
      while (!stop.stop_requested()) {
        // Asked again after every wait: the job may have been moved meanwhile.
        const bool foreground = inForeground(fd);
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, foreground ? 2 : 1, kForegroundCheckMs) < 0 && errno != EINTR) return;
        if (stop.stop_requested()) return;
        if (!foreground || fds[1].revents == 0) continue;
        if (!(fds[1].revents & POLLIN)) return;  // hung up or closed
        if (!inForeground(fd)) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        pending.append(buf, static_cast<std::size_t>(got));
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          onLine(line);
          if (stop.stop_requested()) return;
        }
        if (pending.size() > kMaxLine) pending.clear();
      }
    });
  }
  ~TerminalLines() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

 private:
  // How often a job in the background looks whether it is in the foreground again.
  static constexpr int kForegroundCheckMs = 250;
  // A sign-in address is a few hundred bytes; a longer line is not one.
  static constexpr std::size_t kMaxLine = 64 * 1024;
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

base::Result<int> findAvailablePort(const std::string& bindAddress) {
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (canListen(bindAddress, port)) return port;
  }
  return base::fail(base::Errc::unavailable, fmt::format("no available port in range {}-{}", kFirstPort, kLastPort));
}

std::string authorizationURL(const std::string& endpoint, int port, const std::string& state,
                             const std::string& challenge, const std::string& host,
                             const std::vector<std::string>& scopes) {
  std::string url = fmt::format(
      "{}/a/tesmiro-assistant-app/cli/auth?callback_port={}&state={}&code_challenge={}&code_challenge_method=S256",
      endpoint, port, net::queryEscape(state), net::queryEscape(challenge));
  if (!host.empty()) url += "&device_name=" + net::queryEscape(host);
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : ",") + s;
    url += "&scopes=" + net::queryEscape(joined);
  }
  return url;
}

base::Status openBrowser(const std::string& url) {
  base::ProcessSpec spec;
  spec.argv = {"xdg-open", url};
  spec.env = base::currentEnvironment();
  return base::launchDetached(spec);
}

Flow::Flow(std::string endpoint, Options opts) : endpoint_(std::move(endpoint)), opts_(std::move(opts)) {
  if (opts_.bindAddress.empty()) opts_.bindAddress = "127.0.0.1";
}

base::Result<Result> Flow::run(std::stop_token stop) {
  int port = opts_.port;
  if (port == 0) {
    auto found = findAvailablePort(opts_.bindAddress);
    if (!found) return base::wrapped(found.error(), "no available port");
    port = *found;
  }
  auto state = generateState();
  if (!state) return base::wrapped(state.error(), "failed to generate state");
  auto verifier = generateCodeVerifier();
  if (!verifier) return base::wrapped(verifier.error(), "failed to generate PKCE code verifier");
  auto challenge = generateCodeChallenge(*verifier);
  if (!challenge) return base::wrapped(challenge.error(), "failed to generate PKCE code challenge");

  auto outcome = std::make_shared<Outcome>();
  auto server = CallbackServer::start(
      CallbackConfig{opts_.bindAddress, port, *state, *verifier, endpoint_, opts_.scopes}, outcome, stop);
  if (!server) return std::unexpected(server.error());

  const std::string url = authorizationURL(endpoint_, port, *state, *challenge, hostName(), opts_.scopes);
  printOut(fmt::format("Opening browser to authenticate...\nIf browser doesn't open, visit:\n  {}\n\n", url));
  if (!openBrowser(url)) printOut("(Could not open browser automatically)\n");
  printOut("Waiting for authentication...\n");

  std::optional<TerminalLines> pasted;
  if (opts_.pasteFd >= 0) {
    std::fputs("Or paste the address your browser was sent to and press Enter:\n", stderr);
    std::fflush(stderr);
    CallbackServer& callback = **server;
    pasted.emplace(opts_.pasteFd, [&callback, warn = opts_.warn](const std::string& line) {
      if (blank(line)) return;
      if (!callback.acceptPasted(line) && warn)
        warn(
            "That is not the address your browser was sent to (http://…/callback?…): paste all of it and press "
            "Enter");
    });
  }

  auto result = outcome->wait(stop);
  (*server)->shutdown();  // also cancels a code exchange started from a pasted address
  pasted.reset();
  if (!result) return base::fail(base::Errc::cancelled, "context canceled");
  return *result;
}

}  // namespace auth
