#pragma once
// Browser sign-in to the server's CLI service: a loopback HTTP server takes
// the browser's callback, the one-time code is exchanged for tokens with a
// PKCE verifier (RFC 7636, S256), and the browser is shown a result page.
//
//   auth::Flow flow(instanceURL, {.bindAddress = "127.0.0.1", .scopes = {"assistant:chat"}});
//   auto result = flow.run(stop);   // blocks until the browser comes back or `stop`
//
// A Flow is used once. run() prints its progress on standard output.
#include "base/error.h"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace auth {

struct Options {
  int port = 0;  // 0: the first free port of kFirstPort..kLastPort
  std::string bindAddress = "127.0.0.1";
  std::vector<std::string> scopes{};  // sent to the sign-in page; choose the success page's wording
  // A terminal on which the user may paste the address the browser was sent
  // to, for a browser on another machine that cannot reach the callback
  // server; -1 for none. Its lines are read (its modes never changed) only
  // while run() waits and only while this process is the terminal's foreground.
  int pasteFd = -1;
  // Says why a pasted line was not taken (one line of text). Called on the
  // reading thread.
  std::function<void(const std::string&)> warn{};
};

// The tokens of a sign-in, texts as the server sent them.
struct Result {
  std::string token;
  std::string orgName;
  std::string email;
  std::string deviceName;  // from the callback; may be empty
  std::string apiEndpoint;
  std::string expiresAt;
  std::string refreshToken;
  std::string refreshExpiresAt;
};

inline constexpr int kFirstPort = 54321;
inline constexpr int kLastPort = 54399;

class Flow {
 public:
  // `endpoint`: the server's base URL, as configured.
  Flow(std::string endpoint, Options opts);

  // Picks the port and the secrets, starts the callback server, prints the
  // sign-in URL and opens it with xdg-open, then waits for the first of: the
  // browser's callback (or its address pasted on `pasteFd`), a failure of the
  // server, or `stop` (error "context canceled", Errc::cancelled). The server
  // is shut down, and the pasted lines no longer read, before it returns.
  base::Result<Result> run(std::stop_token stop);

 private:
  std::string endpoint_;
  Options opts_;
};

// The first port from kFirstPort to kLastPort, in order, that can be listened
// on at `bindAddress`. Error: "no available port in range 54321-54399".
base::Result<int> findAvailablePort(const std::string& bindAddress);

// The sign-in page URL: endpoint + "/a/tesmiro-assistant-app/cli/auth" with
// callback_port, state, code_challenge, code_challenge_method=S256, then
// device_name (when `hostName` is not empty) and the comma-joined scopes
// (when there are any), values query-escaped.
std::string authorizationURL(const std::string& endpoint, int port, const std::string& state,
                             const std::string& challenge, const std::string& hostName,
                             const std::vector<std::string>& scopes);

// Starts "xdg-open" with `url` as its only argument and does not wait for it.
base::Status openBrowser(const std::string& url);

}  // namespace auth
