#pragma once
// Helpers for the keychain tests: scoped environment changes, temporary
// directories and running a program to its end.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keyring::testing {

// Sets (or, with nullopt, unsets) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp (short paths: gpg-agent sockets live there),
// removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Runs `argv` (looked up on PATH) with `input` on standard input; standard
// error is discarded. Gives up after 60 s.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = {});

bool onPath(const std::string& program);

}  // namespace keyring::testing
