#include "auth/callback_server.h"

#include "auth/endpoint.h"
#include "auth/exchange.h"
#include "auth/pages.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>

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

using namespace std::chrono_literals;

// How long a browser may take to send a request's headers.
constexpr std::chrono::seconds kHeaderReadTimeout{10};

struct Checked {
  base::Result<Result> outcome;
  Page page;
};

base::Result<Result> failure(std::string message) { return base::fail(base::Errc::invalidInput, std::move(message)); }

// The checks of the first callback, in order.
Checked examine(const httplib::Request& req, const CallbackConfig& cfg, std::stop_token stop) {
  // First value of each parameter; a missing one is empty.
  auto param = [&req](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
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

}  // namespace

struct CallbackServer::Impl {
  CallbackConfig cfg;
  std::shared_ptr<Outcome> outcome;
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> handled{false};
  std::atomic<bool> stopping{false};
  // Cancels a code exchange in progress: requested by shutdown() or by the caller's stop.
  std::stop_source cancel;
  std::optional<std::stop_callback<std::function<void()>>> forwardStop;
};

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::start(CallbackConfig config,
                                                                    std::shared_ptr<Outcome> outcome,
                                                                    std::stop_token stop) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.cfg = std::move(config);
  s.outcome = std::move(outcome);
  s.forwardStop.emplace(stop, std::function<void()>([&s] { s.cancel.request_stop(); }));

  // The library's default adds SO_REUSEPORT, which would let another process
  // listen on the same port and take callbacks; SO_REUSEADDR alone lets a
  // later sign-in reuse the port while old connections linger in TIME_WAIT.
  s.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.http.set_read_timeout(kHeaderReadTimeout);
  // One request per connection, so a browser's connection does not hold the
  // shutdown; an idle connection that never sends a request is dropped after
  // the keep-alive timeout (5 s).
  s.http.set_keep_alive_max_count(1);
  s.http.Get("/callback", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.handled.exchange(true)) {
      res.status = 200;
      return;
    }
    Checked checked = examine(req, s.cfg, s.cancel.get_token());
    // The outcome is fixed before the browser sees anything.
    s.outcome->offer(std::move(checked.outcome));
    res.status = checked.page.status;
    res.set_content(checked.page.body, checked.page.contentType.c_str());
  });

  if (!s.http.bind_to_port(s.cfg.bindAddress, s.cfg.port)) {
    return base::fail(base::Errc::unavailable,
                      fmt::format("callback server error: failed to listen on {}:{}", s.cfg.bindAddress, s.cfg.port));
  }
  s.thread = std::thread([&s] {
    s.http.listen_after_bind();
    if (!s.stopping) {
      s.outcome->offer(base::fail(base::Errc::unavailable, "callback server error: the server stopped unexpectedly"));
    }
  });
  // The HTTP server ignores stop() until its accept loop runs, so a stop right
  // after start would hang: wait (bounded) until it is listening.
  for (int i = 0; i < 2500 && !s.http.is_running(); ++i) std::this_thread::sleep_for(2ms);
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { shutdown(); }

void CallbackServer::shutdown() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  s.cancel.request_stop();
  s.http.stop();
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace auth
