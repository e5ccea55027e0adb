/*
 * Random bytes come straight from getrandom, while SHA-256 is called through a function pointer
 * that dlsym resolves from libcrypto, which is opened the first time a hash is requested. The
 * outcome of that first load, success or failure, is kept in a static and returned to every later
 * caller, so a failed load is never retried.
 */
#include "base/crypto.h"

#include "base/runtime_libraries.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

struct CryptoApi {
  decltype(&::SHA256) sha256;
};

CryptoApi gApi;

template <class Fn>
void bind(void* handle, Fn& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  // Only the first missing symbol is recorded, for the error message.
  if (!slot && missing.empty()) missing = name;
}

Result<const CryptoApi*> load() {
  auto opened = openRuntimeLibrary(kLibcrypto);
  if (!opened) return std::unexpected(opened.error());
  std::string missing;
  bind(*opened, gApi.sha256, "SHA256", missing);
  if (!missing.empty()) return fail(Errc::unavailable, runtimeLibraryTooOld(kLibcrypto, missing));
  return &gApi;
}

Result<const CryptoApi*> crypto() {
  static const Result<const CryptoApi*> loaded = load();  // thread-safe once
  return loaded;
}

}  // namespace

Status cryptoRandomBytes(unsigned char* data, std::size_t size) {
  // The kernel's generator, which also seeds libcrypto's: setting up libcrypto's
  // own generator would cost more than a short exchange with the server.
  while (size > 0) {
    const ssize_t n = ::getrandom(data, size, 0);
    if (n < 0) {
      // A signal before any bytes arrive is retried; a short read is continued by advancing data
      // below.
      if (errno == EINTR) continue;
      return fail(Errc::internal, fmt::format("no random bytes from the system: {}", std::strerror(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<Sha256Digest> sha256(std::string_view data) {
  auto api = crypto();
  if (!api) return std::unexpected(api.error());
  Sha256Digest digest{};
  (*api)->sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace base
