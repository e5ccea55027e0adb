/*
 * Checks the lengths, alphabets and freshness of the generated values, the challenge against a
 * known verifier and challenge pair, and base64url's unpadded tails.
 */
#include "auth/pkce.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

// True when every character of s is in alphabet, and also for an empty s.
bool allOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(PKCE, StateIsSixtyFourHexDigitsAndFresh) {
  auto a = generateState();
  auto b = generateState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(allOf(*a, "0123456789abcdef")) << *a;
  // Two equal 32-byte draws are vanishingly unlikely, so a match means the bytes are not random.
  EXPECT_NE(*a, *b);
}

TEST(PKCE, VerifierIsFortyThreeBase64URLCharactersAndFresh) {
  auto a = generateCodeVerifier();
  auto b = generateCodeVerifier();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(allOf(*a, kBase64URL)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(PKCE, ChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk").value(),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, Base64URLHasNoPadding) {
  // Prefixes of length 1 to 4 cover each tail: 1 and 2 leftover bytes give 2 and 3 characters, and
  // a full group gives 4.
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe, 0x01};
  EXPECT_EQ(base64URL(bytes, 1), "-w");
  EXPECT_EQ(base64URL(bytes, 2), "-_8");
  EXPECT_EQ(base64URL(bytes, 3), "-__-");
  EXPECT_EQ(base64URL(bytes, 4), "-__-AQ");
}

}  // namespace
}  // namespace auth
