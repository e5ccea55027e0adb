#include "auth/credentials.h"

#include "support/times.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

using support::rfc3339FromNow;

TEST(TokenExpiry, RotationAndExpiryRules) {
  struct Case {
    std::string expiry;
    bool rotate, expired;
  };
  const Case cases[] = {
      {"", false, false},
      {"not a time", false, false},
      {rfc3339FromNow(4 * 60), true, false},
      {rfc3339FromNow(6 * 60), false, false},
      {rfc3339FromNow(-10), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    EXPECT_EQ(tokenNeedsRotation(c.expiry), c.rotate);
    EXPECT_EQ(tokenIsExpired(c.expiry), c.expired);
  }
}

}  // namespace
}  // namespace auth
