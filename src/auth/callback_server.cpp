#include "auth/callback_server.h"

#include "auth/endpoint.h"
#include "auth/exchange.h"
#include "auth/pages.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {

void Outcome::offer(base::Result<Result> value) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
  }
  cv_.notify_all();
}

std::optional<base::Result<Result>> Outcome::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return value_.has_value(); });
  return value_;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a browser may take to send a request's head, and to take the answer.
constexpr std::chrono::seconds kHeaderReadTimeout{10};
constexpr std::chrono::seconds kWriteTimeout{10};
// A request head larger than this is refused; a redirect to the callback is far smaller.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Connections served at once (a browser opens a few speculative ones); more wait in the backlog.
constexpr std::size_t kMaxConnections = 16;

// The query parameters of a request target, each decoded as a form value
// ("+" is a space, %XX a byte).
using Params = std::multimap<std::string, std::string>;

std::string formDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Params parseQuery(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(formDecode(key), formDecode(value));
  }
  return params;
}

struct Checked {
  base::Result<Result> outcome;
  Page page;
};

base::Result<Result> failure(std::string message) { return base::fail(base::Errc::invalidInput, std::move(message)); }

// The checks of the first callback, in order.
Checked examine(const Params& params, const CallbackConfig& cfg, std::stop_token stop) {
  // First value of each parameter; a missing one is empty.
  auto param = [&params](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  if (param("state") != cfg.state) {
    return {failure("invalid state - possible CSRF attack"), renderErrorPage("Invalid state parameter")};
  }
  if (std::string error = param("error"); !error.empty()) {
    return {failure("authentication denied: " + error), renderErrorPage(error)};
  }
  const std::string code = param("code");
  if (code.empty())
    return {failure("no authorization code received"), renderErrorPage("No authorization code received")};
  const std::string endpoint = param("endpoint");
  if (endpoint.empty()) return {failure("no API endpoint received"), renderErrorPage("No API endpoint received")};
  if (auto st = validateEndpointURL(endpoint); !st) {
    return {base::wrapped(st.error(), "invalid API endpoint"), renderErrorPage("Invalid API endpoint")};
  }
  auto exchanged = exchangeCodeForToken(endpoint, code, cfg.verifier, stop, base::Deadline::none());
  if (!exchanged) {
    return {base::wrapped(exchanged.error(), "token exchange failed"),
            renderErrorPage("Token exchange failed: " + exchanged.error().message)};
  }
  const ExchangeData& d = exchanged->data;
  Result result{.token = d.token,
                .orgName = d.tenant,
                .email = d.email,
                .deviceName = param("device"),
                .apiEndpoint = d.apiEndpoint,
                .expiresAt = d.expiresAt,
                .refreshToken = d.refreshToken,
                .refreshExpiresAt = d.refreshExpiresAt};
  return {std::move(result), renderSuccessPage(cfg.serverURL, cfg.scopes)};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Waits until `fd` is ready for `events`, `wake` becomes readable (when not -1)
// or `until` passes. True only when `fd` is ready.
bool waitFor(int fd, short events, int wake, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return true;
  }
}

bool writeAll(int fd, std::string_view data) {
  const auto until = Clock::now() + kWriteTimeout;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, -1, until)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void respond(int fd, int status, std::string_view contentType, std::string_view body) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status, reason(status), body.size());
  if (!contentType.empty()) head += fmt::format("Content-Type: {}\r\n", contentType);
  head += "\r\n";
  if (writeAll(fd, head)) (void)writeAll(fd, body);
}

// Reads a request head (up to the empty line). Empty when the peer left, the
// time ran out, `wake` fired or the head is too large (`tooLarge` then set).
std::string readHead(int fd, int wake, bool& tooLarge) {
  const auto until = Clock::now() + kHeaderReadTimeout;
  std::string head;
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, wake, until)) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return {};
    const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n", from) != std::string::npos || head.find("\n\n", from) != std::string::npos) return head;
    if (head.size() > kMaxHeadBytes) {
      tooLarge = true;
      return {};
    }
  }
}

}  // namespace

// One thread accepts; each connection is served on a thread of its own, one
// request per connection. A pipe that becomes readable at shutdown wakes every
// thread that waits for a peer.
struct CallbackServer::Impl {
  CallbackConfig cfg;
  std::shared_ptr<Outcome> outcome;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread acceptor;
  std::mutex mu;
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;  // guarded by mu
  std::atomic<bool> handled{false};
  std::atomic<bool> stopping{false};
  // Cancels a code exchange in progress: requested by shutdown() or by the caller's stop.
  std::stop_source cancel;
  std::optional<std::stop_callback<std::function<void()>>> forwardStop;

  ~Impl() {
    for (int fd : {listenFd, wakeRead, wakeWrite})
      if (fd >= 0) ::close(fd);
  }

  void serve(int fd);
  void acceptLoop();
  // Joins the threads of connections that have ended; all of them when `all`.
  void reap(bool all);
};

void CallbackServer::Impl::serve(int fd) {
  bool tooLarge = false;
  const std::string head = readHead(fd, wakeRead, tooLarge);
  if (head.empty()) {
    if (tooLarge) respond(fd, 431, "", "");
    return;
  }
  // The request line: METHOD SP TARGET SP VERSION.
  const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    respond(fd, 400, "", "");
    return;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path != "/callback") {
    respond(fd, 404, "", "");
    return;
  }
  if (method != "GET") {
    respond(fd, 405, "", "");
    return;
  }
  if (handled.exchange(true)) {
    respond(fd, 200, "", "");
    return;
  }
  const Params params =
      parseQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  Checked checked = examine(params, cfg, cancel.get_token());
  // The outcome is fixed before the browser sees anything.
  outcome->offer(std::move(checked.outcome));
  respond(fd, checked.page.status, checked.page.contentType, checked.page.body);
}

void CallbackServer::Impl::reap(bool all) {
  std::list<Connection> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (all || it->done) ended.splice(ended.end(), connections, it);
      it = next;
    }
  }
  for (Connection& c : ended) c.thread.join();
}

void CallbackServer::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (stopping) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      continue;
    }
    reap(false);
    std::size_t active = 0;
    {
      std::lock_guard lock(mu);
      active = connections.size();
    }
    if (active >= kMaxConnections) {
      // Leave it in the backlog until a connection ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    std::lock_guard lock(mu);
    Connection& c = connections.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      serve(fd);
      ::close(fd);
      c.done = true;
    });
  }
  if (!stopping) {
    outcome->offer(base::fail(base::Errc::unavailable, "callback server error: the server stopped unexpectedly"));
  }
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::start(CallbackConfig config,
                                                                    std::shared_ptr<Outcome> outcome,
                                                                    std::stop_token stop) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.cfg = std::move(config);
  s.outcome = std::move(outcome);
  s.forwardStop.emplace(stop, std::function<void()>([&s] { s.cancel.request_stop(); }));
  auto listenError = [&s] {
    return base::fail(base::Errc::unavailable,
                      fmt::format("callback server error: failed to listen on {}:{}", s.cfg.bindAddress, s.cfg.port));
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(s.cfg.port);
  if (::getaddrinfo(s.cfg.bindAddress.empty() ? nullptr : s.cfg.bindAddress.c_str(), service.c_str(), &hints, &found) !=
      0)
    return listenError();
  for (addrinfo* a = found; a != nullptr && s.listenFd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR lets a later sign-in reuse the port while old connections
    // linger in TIME_WAIT; SO_REUSEPORT is left off, so that no other process
    // can listen on the same port and take callbacks.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      s.listenFd = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (s.listenFd < 0) return listenError();

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return listenError();
  s.wakeRead = wake[0];
  s.wakeWrite = wake[1];
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { shutdown(); }

namespace {

// The query of a pasted address when it is an http(s) URL of the callback
// path whose query carries "state"; nullopt otherwise. Blanks around it (the
// end of a terminal line) do not count; the scheme's case does not matter.
std::optional<Params> pastedCallback(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return std::nullopt;
  const std::size_t question = rest.find('?', slash);
  if (question == std::string_view::npos || rest.substr(slash, question - slash) != "/callback") return std::nullopt;
  Params params = parseQuery(rest.substr(question + 1));
  if (params.find("state") == params.end()) return std::nullopt;
  return params;
}

}  // namespace

base::Status CallbackServer::acceptPasted(std::string_view address) {
  Impl& s = *impl_;
  std::optional<Params> params = pastedCallback(address);
  if (!params) return base::fail(base::Errc::invalidInput, "not the sign-in's callback address");
  // A request that came first, or a server already shut down, wins.
  if (s.stopping || s.handled.exchange(true)) return {};
  Checked checked = examine(*params, s.cfg, s.cancel.get_token());
  s.outcome->offer(std::move(checked.outcome));
  return {};
}

void CallbackServer::shutdown() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  s.cancel.request_stop();
  // Wakes the acceptor and every connection still waiting for its request;
  // answers being written are finished.
  const char byte = 0;
  while (::write(s.wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  s.reap(true);
  ::close(s.listenFd);
  s.listenFd = -1;
}

}  // namespace auth
