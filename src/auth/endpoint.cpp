/*
 * Checks a URL as a CLI service endpoint: an authority is required, loopback and single-label
 * hosts pass on any scheme, and every other host needs https and a listed domain suffix.
 */
#include "auth/endpoint.h"

#include "base/quote.h"
#include "net/url.h"

#include <fmt/format.h>

namespace auth {

base::Status validateEndpointURL(const std::string& url) {
  // Without "//" there is no authority part, so no host ("example.com", "https:/x").
  const auto colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon, 3, "://") != 0) {
    return base::fail(base::Errc::invalidInput, "endpoint has no host");
  }
  auto parts = net::parseURL(url);
  if (!parts) return base::wrapped(parts.error(), "malformed URL");
  std::string host = parts->host;
  if (host.empty()) return base::fail(base::Errc::invalidInput, "endpoint has no host");
  // Brackets come off IPv6 literals so that "[::1]" compares as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const bool singleLabel = host.find('.') == std::string::npos && host.find(':') == std::string::npos;
  if (singleLabel || host == "127.0.0.1" || host == "::1") return {};

  if (parts->scheme != "https") {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("endpoint must use HTTPS, got {}", base::quote(parts->scheme)));
  }
  // Suffixes are matched byte for byte, and their leading dot keeps "tesmiro.net" and
  // "eviltesmiro.net" out.
  for (std::string_view suffix : kTrustedDomainSuffixes) {
    if (host.ends_with(suffix)) return {};
  }
  return base::fail(base::Errc::invalidInput,
                    fmt::format("endpoint host {} is not a trusted Tesmiro domain", base::quote(host)));
}

}  // namespace auth
