/*
 * Builds the per-sign-in random values: the state as hex and the PKCE verifier as base64url, each
 * from its own 32-byte draw of the kernel generator, and the challenge as base64url of the
 * verifier's SHA-256. The generators pass any random or hashing error up unchanged.
 */
#include "auth/pkce.h"

#include "base/crypto.h"

#include <fmt/format.h>

#include <array>

namespace auth {
namespace {

base::Result<std::array<unsigned char, 32>> randomBytes() {
  std::array<unsigned char, 32> bytes{};
  if (auto st = base::cryptoRandomBytes(bytes.data(), bytes.size()); !st) return std::unexpected(st.error());
  return bytes;
}

}  // namespace

std::string base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The unpadded length is ceil(size*4/3): 32 bytes give (128+2)/3 = 43, and 1 byte gives 2.
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    // A final group of 1 or 2 bytes emits 2 or 3 characters and no '='; for 0xfb, v = 0xfb0000,
    // the indices are 62 and 48, giving "-w".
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
  // Two lower-case digits per byte, so 32 bytes give 64 characters.
  for (unsigned char b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<std::string> generateCodeVerifier() {
  auto bytes = randomBytes();
  if (!bytes) return std::unexpected(bytes.error());
  return base64URL(bytes->data(), bytes->size());
}

base::Result<std::string> generateCodeChallenge(std::string_view verifier) {
  auto digest = base::sha256(verifier);
  if (!digest) return std::unexpected(digest.error());
  return base64URL(digest->data(), digest->size());
}

}  // namespace auth
