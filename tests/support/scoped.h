#pragma once
// Scoped changes that tests undo on the way out: an environment variable and
// a private temporary directory.
#include <filesystem>
#include <optional>
#include <string>

namespace support {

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

}  // namespace support
