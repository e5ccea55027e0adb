/*
 * Opens the program's run-time libraries with dlopen and builds their error texts.
 * openRuntimeLibrary adds RTLD_DEEPBIND only when the library asks for it and ownScopeFirstIsSafe
 * agrees. That answer is worked out once from the sanitizer build flags, LD_PRELOAD (through
 * preloadInterposes), /etc/ld.so.preload and whether malloc resolves to the C library's.
 */
#include "base/runtime_libraries.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace base {

// Returns true at the first non-empty entry that is not a valgrind preload:
// "/tmp/shim.so:…/valgrind/vgpreload_core…" is true on its first entry, while ": :" holds only
// empty entries and gives false.
bool preloadInterposes(std::string_view ldPreload) {
  // Entries are separated by spaces or colons.
  std::size_t at = 0;
  while (at < ldPreload.size()) {
    const std::size_t end = std::min(ldPreload.find_first_of(" :", at), ldPreload.size());
    const std::string_view entry = ldPreload.substr(at, end - at);
    const std::size_t slash = entry.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    // A valgrind preload needs both a vgpreload_ file name and a /valgrind/ directory; either one
    // alone still counts as interposing.
    if (!entry.empty() && !(file.starts_with("vgpreload_") && entry.find("/valgrind/") != std::string_view::npos))
      return true;
    // At the last entry end equals size(), so at passes size() and the loop ends.
    at = end + 1;
  }
  return false;
}

namespace {

bool decideOwnScopeFirst() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && preloadInterposes(preload)) return false;
  struct stat st {};
  // A non-empty system-wide preload list counts as interposing without being read.
  if (::stat("/etc/ld.so.preload", &st) == 0 && st.st_size > 0) return false;
  // An allocator linked into the program or preloaded some other way.
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  // A global malloc other than libc's means the allocator was replaced; if libc cannot be found
  // already loaded, the answer is also false.
  const bool ownMalloc = libc && dlsym(RTLD_DEFAULT, "malloc") == dlsym(libc, "malloc");
  if (libc) dlclose(libc);
  return ownMalloc;
#endif
}

}  // namespace

bool ownScopeFirstIsSafe() {
  // Initialised on the first call only, so later changes to LD_PRELOAD are not seen.
  static const bool safe = decideOwnScopeFirst();
  return safe;
}

Result<void*> openRuntimeLibrary(const RuntimeLibrary& library) {
  const std::string soname(library.soname);
  int mode = RTLD_LAZY | RTLD_LOCAL;
  if (library.ownScopeFirst && ownScopeFirstIsSafe()) mode |= RTLD_DEEPBIND;
  void* handle = dlopen(soname.c_str(), mode);
  if (handle) return handle;
  // The error text is taken right after the failed dlopen, before another dl call could replace
  // it.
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
