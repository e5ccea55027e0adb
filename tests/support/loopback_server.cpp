/*
 * Runs the loopback test server. An acceptor thread polls the listening socket in short slices,
 * counts each connection and starts a worker jthread that runs the test's handler on a Connection.
 * Connection parses requests from its own buffer and sends without blocking, rechecking the
 * worker's stop token every slice. One mutex guards the count, the workers and the open
 * descriptors.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace support {

namespace {

// Folds each byte through tolower; the unsigned char cast keeps bytes above 127 within tolower's
// defined range.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends, and a carriage return only at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Slice of every wait, so a stop request is seen quickly.
constexpr int kSliceMs = 20;

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Parses from pending_, reading more only while it holds no complete request; a parsed head is
// kept across reads, so later passes wait only for the body.
std::optional<ReceivedRequest> Connection::readRequest(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  ReceivedRequest req;
  std::size_t headerEnd = std::string::npos;
  std::size_t bodyLen = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = pending_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string_view head(pending_.data(), headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view first = head.substr(0, lineEnd);
        auto sp1 = first.find(' ');
        // The request line is split at its first two spaces into method and target.
        auto sp2 = first.find(' ', sp1 + 1);
        req.method = std::string(first.substr(0, sp1));
        req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        // Each pass drops the previous line and its CRLF; the last header line has no CRLF left in
        // head, so it ends the loop with lineEnd at npos. Lines without a colon are skipped.
        while (lineEnd != std::string_view::npos) {
          head.remove_prefix(lineEnd + 2);
          lineEnd = head.find("\r\n");
          std::string_view line = head.substr(0, lineEnd);
          auto colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        std::string len = req.header("Content-Length");
        // A missing or non-numeric length means no body.
        bodyLen = len.empty() ? 0 : static_cast<std::size_t>(std::strtoull(len.c_str(), nullptr, 10));
      }
    }
    // For example, a head ending at offset 30 with Content-Length 5 needs 30 + 4 + 5 = 39 buffered
    // bytes.
    if (headerEnd != std::string::npos && pending_.size() >= headerEnd + 4 + bodyLen) {
      req.body = pending_.substr(headerEnd + 4, bodyLen);
      // Bytes past this request stay buffered for the next call or for takePending.
      pending_.erase(0, headerEnd + 4 + bodyLen);
      return req;
    }
    if (stop_.stop_requested() || std::chrono::steady_clock::now() >= until) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero means the peer closed; a partly received request is dropped.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_.stop_requested()) return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, and
    // MSG_DONTWAIT returns at once, so the stop token is checked between short polls.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  // Content-Length is always added after the caller's headers, computed from the body.
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return write(out);
}

bool Connection::startEventStream(int status) {
  return write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
      status, reason(status)));
}

bool Connection::waitForPeerClose(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!stop_.stop_requested() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r > 0) {
      char buf[4096];
      // Bytes that arrive meanwhile are discarded; only end of stream or a hard error counts as a
      // close.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
  }
  return false;
}

bool Connection::pause(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop_.stop_requested()) {
    // Each sleep lasts at most kSliceMs, so a stop is noticed within one slice.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(nullptr, 0, static_cast<int>(std::min<long>(left.count(), kSliceMs)));
  }
  return false;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) std::abort();
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel pick a free port; getsockname below reads which one.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listenFd_, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, because it reads listenFd_ and the handler.
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

LoopbackServer::~LoopbackServer() {
  acceptor_.request_stop();
  acceptor_.join();
  // Workers are moved out under the lock and joined after releasing it, because each worker takes
  // mu_ when its handler returns; joining while holding it would deadlock.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.request_stop();
    workers.swap(workers_);
  }
  workers.clear();  // joins
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::close(fd);
  }
  ::close(listenFd_);
}

std::string LoopbackServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

int LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool LoopbackServer::waitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every notify from acceptLoop, so spurious wakeups do not end the
  // wait early.
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

void LoopbackServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    ++accepted_;
    openFds_.push_back(fd);
    // The worker is registered while mu_ is held, so its closing step, which also takes mu_,
    // cannot run before openFds_ lists its fd.
    workers_.emplace_back([this, fd](std::stop_token workerStop) {
      Connection conn(fd, workerStop);
      handler_(conn);
      // Closing is left to the destructor unless the handler finished: then
      // close now so the client sees the end of the body.
      std::lock_guard inner(mu_);
      auto it = std::find(openFds_.begin(), openFds_.end(), fd);
      // Only a descriptor still listed is closed, so none is closed twice.
      if (it != openFds_.end()) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        openFds_.erase(it);
      }
    });
    cv_.notify_all();
  }
}

void RecordingResponder::operator()(Connection& conn) {
  // Stops when no request arrives (peer closed, the ten-second default timeout, or the server
  // stopping) or a reply cannot be written.
  while (auto req = conn.readRequest()) {
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the reply is sent, so a test that has seen the reply finds
      // it in requests().
      requests_.push_back(*req);
    }
    if (!conn.respond(status_, body_, headers_)) return;
  }
}

std::vector<ReceivedRequest> RecordingResponder::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace support
