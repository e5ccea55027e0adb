#pragma once
// Cryptographic random bytes from the kernel, and SHA-256 from libcrypto,
// which is opened on first use rather than when the program starts: most
// commands never need it, and its relocations would cost every one of them.
#include "base/error.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace base {

// Fills [data, data + size) from the kernel's random generator (getrandom);
// Errc::internal when it fails.
Status cryptoRandomBytes(unsigned char* data, std::size_t size);

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`; Errc::unavailable when libcrypto cannot be loaded.
Result<Sha256Digest> sha256(std::string_view data);

}  // namespace base
