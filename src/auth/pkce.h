#pragma once
// The secrets of one sign-in: the state that ties the browser's callback to
// this run, and the PKCE verifier with its S256 challenge (RFC 7636).
#include "base/error.h"

#include <string>
#include <string_view>

namespace auth {

// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> generateState();
// 32 random bytes as base64url without padding (43 characters).
base::Result<std::string> generateCodeVerifier();
// SHA-256 of the verifier as base64url without padding (43 characters).
// Errc::unavailable when libcrypto cannot be loaded.
base::Result<std::string> generateCodeChallenge(std::string_view verifier);

// base64url without padding.
std::string base64URL(const unsigned char* data, std::size_t size);

}  // namespace auth
