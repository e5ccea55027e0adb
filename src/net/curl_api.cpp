#include "net/curl_api.h"

#include "base/runtime_libraries.h"

#include <dlfcn.h>

#include <mutex>

namespace net::detail {
namespace {

CurlApi gApi;
base::Result<const CurlApi*> gLoaded = base::fail(base::Errc::unavailable, "libcurl not loaded");

template <class Fn>
bool bind(void* lib, Fn& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

base::Result<const CurlApi*> load() {
  // RTLD_LOCAL keeps its symbols private.
  auto opened = base::openRuntimeLibrary(base::kLibcurl);
  if (!opened) return std::unexpected(opened.error());
  void* lib = *opened;
  std::string missing;
  bind(lib, gApi.global_init, "curl_global_init", missing);
  bind(lib, gApi.easy_init, "curl_easy_init", missing);
  bind(lib, gApi.easy_cleanup, "curl_easy_cleanup", missing);
  bind(lib, gApi.easy_setopt, "curl_easy_setopt", missing);
  bind(lib, gApi.easy_pause, "curl_easy_pause", missing);
  bind(lib, gApi.easy_getinfo, "curl_easy_getinfo", missing);
  bind(lib, gApi.easy_strerror, "curl_easy_strerror", missing);
  bind(lib, gApi.share_init, "curl_share_init", missing);
  bind(lib, gApi.share_setopt, "curl_share_setopt", missing);
  bind(lib, gApi.share_cleanup, "curl_share_cleanup", missing);
  bind(lib, gApi.free, "curl_free", missing);
  bind(lib, gApi.multi_init, "curl_multi_init", missing);
  bind(lib, gApi.multi_setopt, "curl_multi_setopt", missing);
  bind(lib, gApi.multi_cleanup, "curl_multi_cleanup", missing);
  bind(lib, gApi.multi_add_handle, "curl_multi_add_handle", missing);
  bind(lib, gApi.multi_remove_handle, "curl_multi_remove_handle", missing);
  bind(lib, gApi.multi_perform, "curl_multi_perform", missing);
  bind(lib, gApi.multi_poll, "curl_multi_poll", missing);
  bind(lib, gApi.multi_wakeup, "curl_multi_wakeup", missing);
  bind(lib, gApi.multi_info_read, "curl_multi_info_read", missing);
  bind(lib, gApi.multi_strerror, "curl_multi_strerror", missing);
  bind(lib, gApi.slist_append, "curl_slist_append", missing);
  bind(lib, gApi.slist_free_all, "curl_slist_free_all", missing);
  bind(lib, gApi.url, "curl_url", missing);
  bind(lib, gApi.url_cleanup, "curl_url_cleanup", missing);
  bind(lib, gApi.url_get, "curl_url_get", missing);
  bind(lib, gApi.url_set, "curl_url_set", missing);
  bind(lib, gApi.url_strerror, "curl_url_strerror", missing);
  if (!missing.empty()) {
    return base::fail(base::Errc::unavailable, base::runtimeLibraryTooOld(base::kLibcurl, missing));
  }
  if (gApi.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::fail(base::Errc::unavailable, "libcurl failed to initialise");
  }
  return &gApi;
}

}  // namespace

base::Result<const CurlApi*> loadCurl() {
  static std::once_flag once;
  std::call_once(once, [] { gLoaded = load(); });
  return gLoaded;
}

const CurlApi& curl() { return gApi; }

}  // namespace net::detail
