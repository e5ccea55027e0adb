#include "base/runtime_libraries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

// The machine that builds and tests the program has every listed library, so
// a misspelt soname fails here rather than on a user's machine.
TEST(RuntimeLibraries, EveryListedLibraryOpens) {
  std::set<std::string_view> sonames;
  for (const auto& library : kRuntimeLibraries) {
    SCOPED_TRACE(std::string(library.soname));
    EXPECT_FALSE(library.debianPackage.empty());
    EXPECT_FALSE(library.usedFor.empty());
    EXPECT_TRUE(sonames.insert(library.soname).second) << "listed twice";
    auto handle = openRuntimeLibrary(library);
    EXPECT_TRUE(handle.has_value()) << handle.error().message;
  }
}

TEST(RuntimeLibraries, MissingLibraryErrorNamesSonameAndPackage) {
  constexpr RuntimeLibrary absent{"libtesmiro-absent.so.7", "libtesmiro-absent7", "nothing at all"};
  auto handle = openRuntimeLibrary(absent);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().code, Errc::unavailable);
  const std::string& message = handle.error().message;
  EXPECT_EQ(message.rfind("libtesmiro-absent.so.7 is not available (install the Debian package libtesmiro-absent7, "
                          "needed for nothing at all): ",
                          0),
            0u)
      << message;

  EXPECT_EQ(runtimeLibraryTooOld(absent, "absent_fn"),
            "libtesmiro-absent.so.7 is too old (Debian package libtesmiro-absent7): absent_fn is missing");
}

// A preloaded library may replace functions that libcurl calls (an allocator,
// a proxy wrapper); only valgrind's own preloads leave symbol lookup alone.
TEST(RuntimeLibraries, PreloadsThatInterposeAreRecognised) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", false},
      {"/usr/libexec/valgrind/vgpreload_core-amd64-linux.so:/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so",
       false},
      {": :", false},
      {"libjemalloc.so.2", true},
      {"/usr/lib/x86_64-linux-gnu/libproxychains.so.4", true},
      {"/usr/libexec/valgrind/vgpreload_core-amd64-linux.so /tmp/libshim.so", true},
      {"/tmp/shim.so:/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", true},
      {"/tmp/vgpreload_fake.so", true},
      {"/opt/valgrind/libshim.so", true},
  };
  for (const auto& [value, interposes] : cases) {
    SCOPED_TRACE(std::string(value));
    EXPECT_EQ(preloadInterposes(value), interposes);
  }
}

}  // namespace
}  // namespace base
