/*
 * Trades a sign-in authorization code and its verifier for CLI tokens by POSTing JSON to the
 * server's exchange path. The HTTP client is given checkRedirect, so it follows redirects only to
 * URLs that validateEndpointURL would accept. The reply is decoded into ExchangeResponse with
 * string-or-null fields. The call succeeds only when a token and an api_endpoint are present and
 * that endpoint itself passes validateEndpointURL.
 */
#include "auth/exchange.h"

#include "auth/endpoint.h"
#include "net/http.h"
#include "net/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace auth {
namespace {

// Follows a redirect only to where an endpoint would be allowed.
base::Status checkRedirect(const std::string& target) {
  auto parts = net::parseURL(target);
  base::Status st =
      parts ? validateEndpointURL(parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port))
            : base::Status(base::wrapped(parts.error(), "malformed URL"));
  if (!st) return base::wrapped(st.error(), "redirect to untrusted URL blocked");
  return {};
}

// A member that is absent or null reads as empty; any other non-string is an error.
base::Status readString(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  // An absent or null member leaves out untouched, so the field keeps its empty default.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(base::Errc::invalidInput, fmt::format("\"{}\" is not a string", name));
  out = it->get<std::string>();
  return {};
}

base::Result<ExchangeResponse> decode(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors carry the JSON library's message as an invalidInput failure.
    return base::fail(base::Errc::invalidInput, e.what());
  }
  if (!doc.is_object()) return base::fail(base::Errc::invalidInput, "the response is not a JSON object");
  ExchangeResponse out;
  if (auto st = readString(doc, "status", out.status); !st) return std::unexpected(st.error());
  auto data = doc.find("data");
  // A reply without data still decodes; exchangeCodeForToken then reports the missing token.
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_object()) return base::fail(base::Errc::invalidInput, "\"data\" is not an object");
  ExchangeData& d = out.data;
  const std::pair<const char*, std::string*> fields[] = {
      {"token", &d.token},
      {"tenant", &d.tenant},
      {"email", &d.email},
      {"expires_at", &d.expiresAt},
      {"api_endpoint", &d.apiEndpoint},
      {"refresh_token", &d.refreshToken},
      {"refresh_expires_at", &d.refreshExpiresAt},
  };
  // Decoding stops at the first member that is present but not a string.
  for (auto [name, target] : fields) {
    if (auto st = readString(*data, name, *target); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

base::Result<ExchangeResponse> exchangeCodeForToken(const std::string& base, const std::string& code,
                                                    const std::string& verifier, std::stop_token stop,
                                                    base::Deadline deadline) {
  net::Request request;
  request.method = "POST";
  request.url = base + "/api/cli/v1/auth/exchange";
  request.headers.set("Content-Type", "application/json");
  request.body = nlohmann::json{{"code", code}, {"code_verifier", verifier}}.dump();

  const net::HttpClient client(net::ClientOptions{.checkRedirect = checkRedirect});
  // The request ends at whichever comes first, the caller's deadline or kExchangeTimeout from now,
  // so a caller cannot stretch it beyond kExchangeTimeout.
  auto response =
      client.send(request, stop, base::Deadline::earliest(deadline, base::Deadline::after(kExchangeTimeout)));
  if (!response) return base::wrapped(response.error(), "exchange request failed");
  // Any status other than 200, other 2xx codes included, fails with the response body in the
  // message.
  if (response->status != 200) {
    return base::fail(base::Errc::httpStatus,
                      fmt::format("exchange returned status {}: {}", response->status, response->body));
  }
  auto decoded = decode(response->body);
  if (!decoded) return base::wrapped(decoded.error(), "failed to parse exchange response");
  if (decoded->data.token.empty()) return base::fail(base::Errc::invalidInput, "exchange response missing token");
  if (decoded->data.apiEndpoint.empty()) {
    return base::fail(base::Errc::invalidInput, "exchange response missing api_endpoint");
  }
  // Every later token goes to this endpoint: it has to pass the same check as
  // the one the browser brought back.
  if (auto st = validateEndpointURL(decoded->data.apiEndpoint); !st) {
    return base::wrapped(st.error(), "exchange returned untrusted api_endpoint");
  }
  return decoded;
}

}  // namespace auth
