#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests that need exact control
// of the bytes on the wire: replies split mid-line, servers that stall,
// connections closed early. Each connection is handled on its own thread by
// the test's handler; the server binds port 0 and stops (closing every
// connection and joining every thread) when it is destroyed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, compared without regard to case; empty if absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One accepted connection, as the handler sees it. Every call gives up when
// the server is stopping.
class Connection {
 public:
  Connection(int fd, std::stop_token stop) : fd_(fd), stop_(stop) {}

  // Reads one request (headers and a Content-Length body). Empty when the
  // peer closed the connection or nothing complete arrived within `timeout`.
  std::optional<ReceivedRequest> readRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes all of `bytes`; false when the peer is gone.
  bool write(std::string_view bytes);
  // Writes a status line, the headers and "Content-Length", and the body.
  bool respond(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Writes the status line and headers of an event stream with no length:
  // the body ends when the connection closes.
  bool startEventStream(int status = 200);
  // Waits until the peer closes the connection, the server stops or the
  // timeout passes; true when the peer closed.
  bool waitForPeerClose(std::chrono::milliseconds timeout);
  // Waits for `d` or until the server stops; false when stopping.
  bool pause(std::chrono::milliseconds d);

  // For handlers that relay raw bytes (a proxy's tunnel): the socket, the
  // bytes read beyond the last request (handed over once), and the stop.
  int fd() const { return fd_; }
  std::string takePending() { return std::exchange(pending_, {}); }
  std::stop_token stopToken() const { return stop_; }

 private:
  int fd_;
  std::stop_token stop_;
  std::string pending_;  // bytes read beyond the last request
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Number of connections accepted so far.
  int connections() const;
  // Waits until at least `n` connections were accepted; false on timeout.
  bool waitForConnections(int n, std::chrono::milliseconds timeout);

 private:
  void acceptLoop(std::stop_token stop);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::vector<int> openFds_;           // guarded by mu_
  std::jthread acceptor_;
};

// A handler that answers every request on a connection with `status` and
// `body`, and keeps the requests for the test to inspect.
class RecordingResponder {
 public:
  RecordingResponder(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
      : status_(status), body_(std::move(body)), headers_(std::move(headers)) {}
  void operator()(Connection& conn);
  std::vector<ReceivedRequest> requests() const;

 private:
  int status_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace support
