#pragma once
// Every shared library the program opens at run time with dlopen rather than
// linking it: the one list packaging reads to depend on them (one entry per
// line: soname, Debian package, what it is used for). A library missing on
// the machine gives an error naming its soname and its package.
#include "base/error.h"

#include <array>
#include <string_view>

namespace base {

struct RuntimeLibrary {
  std::string_view soname;
  std::string_view debianPackage;
  std::string_view usedFor;
  // The library and its dependencies look their symbols up among themselves
  // before the program and the C++ run-time (RTLD_DEEPBIND), when nothing
  // interposes symbols (ownScopeFirstIsSafe). For libcurl this takes about
  // 2.4 million instructions off each start of an exchange. Only for libraries
  // whose dependencies read none of the C library's variables that the
  // program holds a copy of (environ): they would see the C library's stale one.
  bool ownScopeFirst = false;
};

inline constexpr RuntimeLibrary kLibcurl{"libcurl.so.4", "libcurl4", "HTTP exchanges with the server", true};
inline constexpr RuntimeLibrary kLibcrypto{"libcrypto.so.3", "libssl3", "SHA-256 (sign-in, the tool catalogue hash)"};
inline constexpr RuntimeLibrary kLibsecret{"libsecret-1.so.0", "libsecret-1-0", "the system keychain (Secret Service)"};

inline constexpr std::array kRuntimeLibraries{
    kLibcurl,
    kLibcrypto,
    kLibsecret,
};

// Opens the library (RTLD_LAZY | RTLD_LOCAL, and RTLD_DEEPBIND as above) and returns its handle, or an
// Errc::unavailable error naming the soname and the Debian package, e.g.
// "libcurl.so.4 is not available (install the Debian package libcurl4): <why>".
// Handles are never closed: the library stays loaded for the process.
Result<void*> openRuntimeLibrary(const RuntimeLibrary& library);

// True when binding a library's dependencies among themselves first changes
// nothing but speed: no library is preloaded (LD_PRELOAD, /etc/ld.so.preload)
// to interpose functions such as malloc or connect, and the allocator the
// program uses is the C library's (not a sanitizer's). Decided once.
bool ownScopeFirstIsSafe();

// The part of that decision that reads an LD_PRELOAD value: true when it names
// any library other than valgrind's own (which redirects calls without
// taking part in symbol lookup).
bool preloadInterposes(std::string_view ldPreload);

// The error text used when one of the library's functions is missing:
// "libcurl.so.4 is too old (Debian package libcurl4): curl_url_set is missing".
std::string runtimeLibraryTooOld(const RuntimeLibrary& library, std::string_view missingSymbol);

}  // namespace base
