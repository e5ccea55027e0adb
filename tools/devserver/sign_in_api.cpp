// The sign-in pages of the devserver: the page a browser opens to sign in
// sends it straight back to the program's loopback callback with a code (or
// the refusal the scenario asks for).
#include "routes.h"
#include "state.h"

#include <fmt/format.h>

#include <cctype>

namespace devserver {

namespace {

constexpr auto kAuthCodeTTL = std::chrono::minutes(5);  // lifetime of a sign-in code

std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The callback port of the query: all digits and 1 to 65535; -1 otherwise.
int callbackPortOf(const httplib::Request& req) {
  std::string portText = req.get_param_value("callback_port");
  int callbackPort = portText.empty() ? -1 : 0;
  for (char c : portText) {
    bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    callbackPort = digit && callbackPort >= 0 && callbackPort < 100000 ? callbackPort * 10 + (c - '0') : -1;
  }
  return callbackPort > 65535 ? -1 : callbackPort;
}

void signInPage(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  int callbackPort = callbackPortOf(req);
  std::string state = req.get_param_value("state");
  std::string challenge = req.get_param_value("code_challenge");
  if (callbackPort <= 0 || state.empty() || challenge.empty() ||
      req.get_param_value("code_challenge_method") != "S256") {
    res.status = 400;
    res.set_content(
        "<!doctype html><title>Bad sign-in request</title><p>Missing or invalid callback_port, state "
        "or code_challenge (method S256).</p>",
        "text/html; charset=utf-8");
    return;
  }
  std::string device = req.get_param_value("device_name");
  // Only ever back to this machine's loopback address.
  std::string target = fmt::format("http://127.0.0.1:{}/callback?state={}", callbackPort, queryEscape(state));
  if (s.scenarioFor(req) == "auth-deny") {
    target += "&error=access_denied";
  } else {
    std::string code = randomHex(16);
    {
      std::lock_guard lock(s.mu);
      s.codes[code] = AuthCode{challenge, device, req.get_param_value("scopes"), Clock::now() + kAuthCodeTTL};
    }
    target += "&code=" + code + "&endpoint=" +
              queryEscape(s.scenarioFor(req) == "auth-bad-endpoint" ? std::string(kUntrustedEndpoint) : s.url());
  }
  target += "&device=" + queryEscape(device);
  res.set_redirect(target, 302);
}

void appPage(Server::Impl&, const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "<!doctype html><title>Tesmiro Assistant (devserver)</title><h1>Tesmiro Assistant</h1>"
      "<p>This is the local development server.</p>",
      "text/html; charset=utf-8");
}

}  // namespace

void registerSignInRoutes(Server::Impl& s) {
  s.http.Get("/a/tesmiro-assistant-app/cli/auth", routeTo(s, signInPage));
  s.http.Get("/a/tesmiro-assistant-app", routeTo(s, appPage));
}

}  // namespace devserver
