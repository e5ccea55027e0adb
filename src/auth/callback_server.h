#pragma once
// The loopback HTTP server that receives the browser's redirect at the end of
// a sign-in. Only the first request to "/callback" (or the first pasted
// address) acts; it is checked, the code exchanged, and the outcome handed
// over before the browser's page is written. Later requests get an empty 200.
#include "auth/flow.h"
#include "base/error.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// The first outcome of a sign-in, handed from the server's threads to the
// waiting run(). Thread-safe; offering never blocks; later offers are dropped.
class Outcome {
 public:
  void offer(base::Result<Result> value);
  // The first outcome; nullopt once `stop` is requested without one.
  std::optional<base::Result<Result>> wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Result<Result>> value_;
};

struct CallbackConfig {
  std::string bindAddress;
  int port = 0;
  std::string state;
  std::string verifier;
  std::string serverURL;            // for the success page's link
  std::vector<std::string> scopes;  // for the success page's wording
};

class CallbackServer {
 public:
  // Listens on bindAddress:port and serves on a background thread.
  // `stop` also cancels a code exchange in progress. Errors:
  // "callback server error: failed to listen on %s:%d".
  static base::Result<std::unique_ptr<CallbackServer>> start(CallbackConfig config, std::shared_ptr<Outcome> outcome,
                                                             std::stop_token stop);
  // Shuts down (see shutdown()).
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Stops accepting, cancels a code exchange in progress, wakes the
  // connections still waiting for their request and waits for the requests
  // being served (an answer being written gets at most 10 seconds).
  void shutdown();

  // The address the browser was sent to, pasted by the user where the browser
  // cannot reach this server (it runs on another machine): its query goes
  // through the same checks and steps as the browser's request, under the same
  // first-one-wins guard, and its outcome is handed over the same way; when a
  // request came first it is ignored. Blocks for the code exchange. Fails
  // (Errc::invalidInput), changing nothing, when `address` is not an http(s)
  // URL whose query carries a "state" parameter. Thread-safe.
  base::Status acceptPasted(std::string_view address);

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace auth
