#pragma once
// Scoped changes that tests undo on the way out: environment variables and a
// private temporary directory.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Environment variables a test changes, restored on the way out. Changing TZ
// also makes the C library read the time zone again (tzset).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it with nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets (nullopt: unsets) a variable, remembering it first if it is new here.
  void set(const std::string& name, std::optional<std::string> value);
  // Remembers variables that the test then changes itself (setenv, unsetenv).
  void keep(std::initializer_list<std::string> names);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory /tmp/<prefix>-XXXXXX (short on purpose: sockets such as
// gpg-agent's live inside), removed with its contents, including parts a test
// made unreadable.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ta-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory; the old one is restored on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace support
