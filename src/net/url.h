#pragma once
// URLs read the way the HTTP client reads them, so that a check made on the
// parts holds for the address the client then connects to.
#include "base/error.h"

#include <string>
#include <string_view>

namespace net {

struct URLParts {
  std::string scheme;  // lower case
  // The host the client connects to: percent-escapes decoded, numeric IPv4
  // forms ("134744072", "0x7f.1") rewritten as a dotted quad, an IPv6 literal
  // in brackets ("[::1]"). Empty when the URL names no host.
  std::string host;
  std::string port;  // as written; empty when the URL gives none
};

// Splits an absolute URL of any scheme. Error (Errc::invalidInput) with
// libcurl's reason when it is not one, e.g. "Bad hostname".
base::Result<URLParts> parseURL(const std::string& url);

// Escapes `text` for a URL query: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);

}  // namespace net
