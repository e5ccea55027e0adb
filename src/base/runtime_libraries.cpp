#include "base/runtime_libraries.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <string>

namespace base {

Result<void*> openRuntimeLibrary(const RuntimeLibrary& library) {
  const std::string soname(library.soname);
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle) return handle;
  const char* why = dlerror();
  return fail(Errc::unavailable,
              fmt::format("{} is not available (install the Debian package {}, needed for {}): {}", library.soname,
                          library.debianPackage, library.usedFor, why ? why : "unknown error"));
}

std::string runtimeLibraryTooOld(const RuntimeLibrary& library, std::string_view missingSymbol) {
  return fmt::format("{} is too old (Debian package {}): {} is missing", library.soname, library.debianPackage,
                     missingSymbol);
}

}  // namespace base
