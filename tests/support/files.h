#pragma once
// Reading and writing whole files in tests; permission bits; a directory
// locked against new entries.
#include <filesystem>
#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `text` to `path` (replacing it), creating missing parent directories,
// and gives the file `mode` (owner read and write by default).
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// The permission bits of `path` (0 when it cannot be examined).
unsigned modeOf(const std::filesystem::path& path);

// Makes a directory refuse new entries, also for root (with the immutable
// flag, where the file system and the capabilities allow it); undone on
// destruction. locked() tells whether it worked.
class LockedDir {
 public:
  explicit LockedDir(const std::filesystem::path& dir);
  ~LockedDir();
  LockedDir(const LockedDir&) = delete;
  LockedDir& operator=(const LockedDir&) = delete;
  bool locked() const { return locked_; }

 private:
  std::filesystem::path dir_;
  bool locked_ = false;
  bool immutable_ = false;
};

}  // namespace support
