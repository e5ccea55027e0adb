/*
 * Turns a user-supplied path into an absolute, lexically cleaned one. expandPath replaces a
 * leading "~" with the result of homeDirectory and prefixes the working directory when the result
 * is relative. It then hands the whole path to cleanPath, which resolves "." and ".." as text
 * only, so symbolic links are left as written.
 */
#include "tunnel/tools/expand_path.h"

#include "base/text.h"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tunnel::tools {
namespace {

// HOME wins when it is set and non-empty. Otherwise the password entry for the real user id is
// used. A failure code from getpwuid_r is returned as notFound with that code's text.
base::Result<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::fail(base::Errc::notFound, base::errnoText(err));
  // A null result means there is no entry for the uid; an empty pw_dir is treated the same way.
  if (!found || !found->pw_dir || !*found->pw_dir) {
    return base::fail(base::Errc::notFound, "$HOME is not defined");
  }
  return std::string(found->pw_dir);
}

}  // namespace

// Splits on "/" and keeps a stack of segments. Tracing "a/../..": "a" is pushed, the first ".."
// pops it, and the second finds the stack empty in a relative path and is pushed, giving "..". For
// "/../x" the ".." is dropped at the root, giving "/x".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." cancels only a real segment. Leading ".." segments pile up in relative paths and
      // vanish in rooted ones.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes "."; a rooted
  // result always keeps "/".
  if (out.empty()) out = ".";
  return out;
}

base::Result<std::string> expandPath(std::string_view path) {
  std::string expanded(path);
  // Only "~" and "~/..." are expanded. "~other/x" stays relative and gets the working directory in
  // front.
  if (path == "~" || path.starts_with("~/")) {
    auto home = homeDirectory();
    if (!home) return base::wrapped(home.error(), "failed to get home directory");
    expanded = path == "~" ? *home : *home + "/" + std::string(path.substr(2));
  }
  // An empty path also lands here. It becomes the working directory plus "/", and cleanPath trims
  // that to the working directory.
  if (expanded.empty() || expanded.front() != '/') {
    std::vector<char> buffer(4096);
    // The buffer starts at 4096 and doubles on ERANGE. It gives up once the size exceeds 1 MiB, so
    // the largest buffer tried is 2 MiB; any other errno fails at once.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE || buffer.size() > (1u << 20)) {
        return base::fail(base::Errc::io, fmt::format("failed to get absolute path: {}", base::errnoText(errno)));
      }
      buffer.resize(buffer.size() * 2);
    }
    expanded = std::string(buffer.data()) + "/" + expanded;
  }
  return cleanPath(expanded);
}

}  // namespace tunnel::tools
