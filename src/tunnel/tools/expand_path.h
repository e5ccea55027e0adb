#pragma once
// Path expansion shared by the local tools.
#include "base/error.h"

#include <string>
#include <string_view>

namespace tunnel::tools {

// "~" alone and a leading "~/" become the home directory ($HOME, else the
// password database); other forms of "~" stay as they are. The result is made
// absolute against the working directory and cleaned: repeated separators,
// "." and ".." resolved without looking at the file system, no trailing "/".
// Errors: "failed to get home directory: ..." and "failed to get absolute
// path: ...".
base::Result<std::string> expandPath(std::string_view path);

// Lexical clean-up of a path as described above ("" becomes ".").
std::string cleanPath(std::string_view path);

}  // namespace tunnel::tools
