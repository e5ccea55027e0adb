#pragma once
// Which CLI service endpoints the program talks to after sign-in. The
// endpoint comes from the browser's callback and from the code exchange, and
// every later token goes to it, so it is checked before it is used or stored.
#include "base/error.h"

#include <array>
#include <string>
#include <string_view>

namespace auth {

// Host-name suffixes of the service's cloud domains. Each starts with a dot,
// so the bare domain itself does not match.
inline constexpr std::array<std::string_view, 3> kTrustedDomainSuffixes = {".tesmiro.net", ".tesmiro.com",
                                                                           ".tesmiro.dev"};

// Accepts, whatever the scheme, a machine name (a single label that is not
// a number) and the loopback addresses 127.0.0.1 and ::1; anything else must
// be https on a host ending in a trusted suffix (compared byte for byte).
// The host is read the way the HTTP client reads it, so "http://134744072/"
// is the address 8.8.8.8, not a machine name.
// Errors: "malformed URL: %w", "endpoint has no host",
// "endpoint must use HTTPS, got %q", "endpoint host %q is not a trusted Tesmiro domain".
base::Status validateEndpointURL(const std::string& url);

}  // namespace auth
