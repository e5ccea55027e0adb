/*
 * Implements the config tests' helpers. ScopedCwd switches the working directory for its lifetime,
 * the text helpers forward to support's file functions, and modeOf reports permission bits.
 */
#include "config/test_helpers.h"

#include "support/files.h"

#include <sys/stat.h>
#include <cstdlib>

namespace config::testing {

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // Uses the error_code overload so that a failed restore does not throw from a destructor.
  std::filesystem::current_path(old_, ec);
}

std::string readText(const std::filesystem::path& p) { return support::readFile(p); }

void writeText(const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
  support::writeFile(p, text, mode);
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  // A path that cannot be stat'ed reports mode 0.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace config::testing
