#pragma once
// Reading and writing whole files in tests.
#include <filesystem>
#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `text` to `path` (replacing it), creating missing parent directories,
// and gives the file `mode` (owner read and write by default).
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

}  // namespace support
