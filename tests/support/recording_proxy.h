#pragma once
// An HTTP proxy on 127.0.0.1 that records what it was asked to forward:
// CONNECT tunnels (for https URLs) and absolute-form requests (for http
// URLs, sent on with "Connection: close"). It forwards only to 127.0.0.1 and
// localhost; any other target is answered 403. With `refuseWith` set it
// forwards nothing and answers every request with that status instead (407
// carries a Proxy-Authenticate challenge). Stops with its destructor.
#include "support/loopback_server.h"

#include <mutex>
#include <string>
#include <vector>

namespace support {

struct ProxiedRequest {
  std::string method;
  std::string target;  // "127.0.0.1:4433" for CONNECT, the absolute URL otherwise
  std::string proxyAuthorization;
};

class RecordingProxy {
 public:
  explicit RecordingProxy(int refuseWith = 0);
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string hostPort() const;  // "127.0.0.1:<port>"
  std::string url() const;       // "http://127.0.0.1:<port>"
  std::vector<ProxiedRequest> requests() const;

 private:
  void handle(Connection& conn);

  int refuseWith_;
  mutable std::mutex mu_;
  std::vector<ProxiedRequest> requests_;
  LoopbackServer server_;  // last: its threads use the members above
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closedLoopbackPort();

}  // namespace support
