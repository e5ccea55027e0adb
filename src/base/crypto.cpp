#include "base/crypto.h"

#include "base/runtime_libraries.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <dlfcn.h>

#include <climits>
#include <string>

namespace base {
namespace {

struct CryptoApi {
  decltype(&::RAND_bytes) randBytes;
  decltype(&::SHA256) sha256;
  decltype(&::ERR_get_error) errGetError;
  decltype(&::ERR_error_string_n) errErrorStringN;
};

CryptoApi gApi;

template <class Fn>
void bind(void* handle, Fn& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
}

Result<const CryptoApi*> load() {
  auto opened = openRuntimeLibrary(kLibcrypto);
  if (!opened) return std::unexpected(opened.error());
  std::string missing;
  bind(*opened, gApi.randBytes, "RAND_bytes", missing);
  bind(*opened, gApi.sha256, "SHA256", missing);
  bind(*opened, gApi.errGetError, "ERR_get_error", missing);
  bind(*opened, gApi.errErrorStringN, "ERR_error_string_n", missing);
  if (!missing.empty()) return fail(Errc::unavailable, runtimeLibraryTooOld(kLibcrypto, missing));
  return &gApi;
}

Result<const CryptoApi*> crypto() {
  static const Result<const CryptoApi*> loaded = load();  // thread-safe once
  return loaded;
}

}  // namespace

Status cryptoRandomBytes(unsigned char* data, std::size_t size) {
  auto api = crypto();
  if (!api) return std::unexpected(api.error());
  while (size > 0) {
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if ((*api)->randBytes(data, chunk) != 1) {
      char why[256];
      (*api)->errErrorStringN((*api)->errGetError(), why, sizeof why);
      return fail(Errc::internal, fmt::format("no random bytes from the system: {}", why));
    }
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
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
