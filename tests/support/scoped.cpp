/*
 * ScopedEnv records each variable's value before its first change and restores every recorded one
 * on destruction. TempDir creates a unique /tmp directory and later removes it with its contents.
 * ScopedCwd switches the working directory and switches back.
 */
#include "support/scoped.h"

#include <unistd.h>
#include <cstdlib>
#include <ctime>

namespace support {

namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // tzset makes the C library reread TZ, so time conversions follow the change at once.
  if (name == "TZ") ::tzset();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) { set(name, std::move(value)); }

void ScopedEnv::keep(std::initializer_list<std::string> names) {
  for (const std::string& name : names) remember(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setOrUnset(it->first, it->second);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is kept, so setting a name twice still restores what it held before
  // the first change.
  for (const auto& [saved, old] : saved_) {
    if (saved == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  remember(name);
  setOrUnset(name, value);
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // If mkdtemp fails, path_ stays empty and the destructor does nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Restore search permission on anything a test locked, so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Every error lands in ec and is ignored, so the cleanup never throws.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace support
