#pragma once
// Whole-file reads and writes for test fixtures and goldens.
#include <filesystem>
#include <string>

namespace support {

// The file's bytes, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Creates or truncates the file with exactly `text`.
void writeFile(const std::filesystem::path& path, const std::string& text);

}  // namespace support
