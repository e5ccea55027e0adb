/*
 * Walks the substitute server's sign-in page up to its redirect without following it, and takes
 * the code and endpoint query parameters from the redirect target. browse fetches a single URL.
 */
#include "support/sign_in.h"

#include <fmt/format.h>

#include <chrono>

namespace support {
namespace {

std::string queryParam(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  std::string rest = url.substr(q + 1);
  // Walks the pairs split at '&'. The first pair starting with "name=" wins, and its value is
  // decoded, so "a%2Fb+c" gives "a/b c".
  for (std::size_t at = 0; at <= rest.size();) {
    auto amp = rest.find('&', at);
    std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (pair.starts_with(name + "=")) {
      std::string raw = pair.substr(name.size() + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A '%' without two characters after it is copied unchanged; stoi throws on two characters
        // that are not hex.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

}  // namespace

SignInRedirect signInRedirect(const devserver::Server& server, const std::string& challenge, int callbackPort,
                              const std::string& state) {
  SignInRedirect r;
  // If no redirect comes, location stays empty and both code and endpoint come back empty.
  net::HttpClient http(net::ClientOptions{.checkRedirect = [&r](const std::string& target) -> base::Status {
    r.location = target;
    return base::fail(base::Errc::invalidInput, "not followed");
  }});
  (void)http.send({.url = fmt::format("{}/a/tesmiro-assistant-app/cli/auth?callback_port={}&state={}&code_challenge={}"
                                      "&code_challenge_method=S256",
                                      server.url(), callbackPort, state, challenge)},
                  {}, base::Deadline::after(std::chrono::seconds(10)));
  r.code = queryParam(r.location, "code");
  r.endpoint = queryParam(r.location, "endpoint");
  return r;
}

base::Result<net::Response> browse(const std::string& url) {
  return net::HttpClient().send({.url = url}, {}, base::Deadline::after(std::chrono::seconds(30)));
}

}  // namespace support
