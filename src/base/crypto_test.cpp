/*
 * Checks SHA-256 against known digests, and checks that random bytes fill the whole buffer,
 * including the zero-length case.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace base {
namespace {

std::string hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    // High nibble first, matching the usual hex form of a digest.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Crypto, Sha256KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    auto d = sha256(c.input);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    // The input size is printed because an input containing NUL does not print usefully.
    EXPECT_EQ(hex(*d), c.digest) << c.input.size();
  }
}

TEST(Crypto, RandomBytesFillTheWholeBuffer) {
  // 64 bytes left all zero by a call that did nothing has odds of 2^-512.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(cryptoRandomBytes(a.data(), a.size()).has_value());
  ASSERT_TRUE(cryptoRandomBytes(b.data(), b.size()).has_value());
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_NE(a, b);
  // A zero size skips the loop, so the null pointer never reaches getrandom.
  EXPECT_TRUE(cryptoRandomBytes(nullptr, 0).has_value());
}

}  // namespace
}  // namespace base
