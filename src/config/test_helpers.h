#pragma once
// Helpers for the configuration tests: scoped environment variables, working
// directory and warning capture, and a private temporary directory.
#include "support/scoped.h"

#include <filesystem>
#include <optional>
#include <string>

namespace config::testing {

using support::ScopedEnv;

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// A fresh directory, removed with its contents.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("ta-config") {}
};

std::string readText(const std::filesystem::path& p);
void writeText(const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode);
unsigned modeOf(const std::filesystem::path& p);  // permission bits

}  // namespace config::testing
