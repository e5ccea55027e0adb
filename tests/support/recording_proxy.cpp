/*
 * handle() runs for each connection the LoopbackServer accepts. It reads one request and records
 * its method, target and Proxy-Authorization under mu_. It then either refuses the request or
 * connects to the loopback target and relays bytes both ways until one side ends. CONNECT is
 * answered 200 and becomes a raw tunnel. An absolute-form request is rewritten to origin form and
 * sent ahead of the relay.
 */
#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace support {
namespace {

// Longest life of one relayed connection.
constexpr std::chrono::seconds kMaxRelay{120};

struct Target {
  std::string host;
  int port = 0;
  std::string path;  // absolute-form requests only
};

// "127.0.0.1:4433" or "http://localhost:8080/x?y"; only loopback targets.
std::optional<Target> parseTarget(std::string_view text, bool connect) {
  Target t;
  if (!connect) {
    if (!text.starts_with("http://")) return std::nullopt;
    text.remove_prefix(7);
    auto slash = text.find('/');
    t.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    text = text.substr(0, slash);
  }
  auto colon = text.rfind(':');
  t.host = std::string(text.substr(0, colon));
  // Without a colon the whole text is the host and the port is 80; a non-numeric port makes atoi
  // return 0, which the range check rejects.
  t.port = colon == std::string_view::npos ? 80 : std::atoi(std::string(text.substr(colon + 1)).c_str());
  if ((t.host != "127.0.0.1" && t.host != "localhost") || t.port <= 0 || t.port > 65535) return std::nullopt;
  return t;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send fails instead and false is
    // returned.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side closes, the server stops or the
// relay has lasted kMaxRelay.
void relay(int a, int b, std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + kMaxRelay;
  char buf[16384];
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The short 20 ms timeout lets the loop notice a stop request or the deadline quickly.
    int r = ::poll(p, 2, 20);
    if (r < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // An orderly close (0) or an error on either side ends the relay in both directions.
      if (n <= 0) return;
      if (!sendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

RecordingProxy::RecordingProxy(int refuseWith)
    : refuseWith_(refuseWith), server_([this](Connection& conn) { handle(conn); }) {}

std::string RecordingProxy::hostPort() const { return fmt::format("127.0.0.1:{}", server_.port()); }
std::string RecordingProxy::url() const { return "http://" + hostPort(); }

std::vector<ProxiedRequest> RecordingProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingProxy::handle(Connection& conn) {
  auto req = conn.readRequest();
  if (!req) return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({req->method, req->target, req->header("Proxy-Authorization")});
  }
  if (refuseWith_ != 0) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (refuseWith_ == 407) headers.emplace_back("Proxy-Authenticate", "Basic realm=\"test\"");
    conn.respond(refuseWith_, "refused by the test proxy", headers);
    return;
  }
  const bool isConnect = req->method == "CONNECT";
  auto target = parseTarget(req->target, isConnect);
  if (!target) {
    conn.respond(403, "only loopback targets");
    return;
  }
  int up = connectLoopback(target->port);
  if (up < 0) {
    conn.respond(502, "cannot reach the target");
    return;
  }
  bool ok = true;
  if (isConnect) {
    ok = conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", req->method, target->path);
    for (const auto& [k, v] : req->headers) {
      // These headers are dropped and written anew below, so the target sees "Connection: close"
      // and a length matching the body as read.
      if (k.starts_with("Proxy-") || k == "Connection" || k == "Content-Length") continue;
      out += fmt::format("{}: {}\r\n", k, v);
    }
    out += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", req->body.size());
    out += req->body;
    ok = sendAll(up, out);
  }
  // Bytes the connection already holds beyond the request go to the target first; the relay reads
  // only from the socket.
  std::string early = conn.takePending();
  if (ok && !early.empty()) ok = sendAll(up, early);
  if (ok) relay(conn.fd(), up, conn.stopToken());
  ::close(up);
}

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back;
  // after close nothing listens on it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace support
