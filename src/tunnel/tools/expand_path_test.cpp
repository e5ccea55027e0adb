/*
 * Checks expandPath with HOME fixed and the process's real working directory, and checks cleanPath
 * directly on relative and rooted inputs.
 */
#include "tunnel/tools/expand_path.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tunnel::tools {
namespace {

class ExpandPath : public ::testing::Test {
 protected:
  // Each test in this fixture sees HOME as /home/tester, so the expected "~" results are fixed
  // strings.
  support::ScopedEnv home_{"HOME", "/home/tester"};
};

TEST_F(ExpandPath, HomeAndAbsoluteForms) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The relative cases expect the real working directory, read once at the start of the test.
  const Case cases[] = {
      {"~", "/home/tester"},
      {"~/src", "/home/tester/src"},
      {"~/src/../docs/", "/home/tester/docs"},
      {"/a//b/./c/..", "/a/b"},
      {"/..", "/"},
      {"rel/x", cwd + "/rel/x"},
      {"~other/x", cwd + "/~other/x"},  // only ~ and ~/ are expanded
      {"", cwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = expandPath(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CleanPath, Lexical) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(cleanPath("./a//b/"), "a/b");
  EXPECT_EQ(cleanPath("/../x"), "/x");
}

}  // namespace
}  // namespace tunnel::tools
