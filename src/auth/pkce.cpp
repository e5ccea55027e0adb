#include "auth/pkce.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace auth {
namespace {

base::Result<std::array<unsigned char, 32>> randomBytes() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    return base::fail(base::Errc::internal, fmt::format("no random bytes from the system: {}", why));
  }
  return bytes;
}

}  // namespace

std::string base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - i);
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    if (n > 1) v |= static_cast<unsigned>(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (n > 1) out += kAlphabet[(v >> 6) & 63];
    if (n > 2) out += kAlphabet[v & 63];
  }
  return out;
}

base::Result<std::string> generateState() {
  auto bytes = randomBytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::string out;
  out.reserve(64);
  for (unsigned char b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<std::string> generateCodeVerifier() {
  auto bytes = randomBytes();
  if (!bytes) return std::unexpected(bytes.error());
  return base64URL(bytes->data(), bytes->size());
}

std::string generateCodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URL(digest, sizeof digest);
}

}  // namespace auth
