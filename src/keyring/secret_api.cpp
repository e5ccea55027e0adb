/*
 * Resolves the libsecret, GLib and GIO functions at run time into the single table gApi.
 * loadSecret runs load at most once per process and keeps the result in gLoaded, so every caller
 * on every thread gets the same table or the same error. lib() hands out the table without
 * checking, so it must only be used after loadSecret succeeds.
 */
#include "keyring/secret_api.h"

#include "base/runtime_libraries.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace keyring::detail {
namespace {

SecretApi gApi;
// Starts as an error only because it needs some value; loadSecret overwrites it before it is first
// read.
base::Result<const SecretApi*> gLoaded = base::fail(base::Errc::unavailable, "libsecret not loaded");

template <class Fn>
void bind(void* handle, Fn& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  // Only the first unresolved name is kept, so the error names one symbol while the remaining
  // slots are still bound.
  if (!slot && missing.empty()) missing = name;
}

base::Result<const SecretApi*> load() {
  // dlsym on this handle also finds the GLib, GObject and GIO functions,
  // since those libraries are libsecret's own dependencies.
  auto opened = base::openRuntimeLibrary(base::kLibsecret);
  if (!opened) return std::unexpected(opened.error());
  void* h = *opened;
  std::string missing;
  bind(h, gApi.bus_get_sync, "g_bus_get_sync", missing);
  bind(h, gApi.dbus_connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close", missing);
  bind(h, gApi.cancellable_new, "g_cancellable_new", missing);
  bind(h, gApi.cancellable_cancel, "g_cancellable_cancel", missing);
  bind(h, gApi.cancellable_is_cancelled, "g_cancellable_is_cancelled", missing);
  bind(h, gApi.object_unref, "g_object_unref", missing);
  bind(h, gApi.error_free, "g_error_free", missing);
  bind(h, gApi.free, "g_free", missing);
  bind(h, gApi.strdup, "g_strdup", missing);
  bind(h, gApi.strndup, "g_strndup", missing);
  bind(h, gApi.str_hash, "g_str_hash", missing);
  bind(h, gApi.str_equal, "g_str_equal", missing);
  bind(h, gApi.utf8_validate, "g_utf8_validate", missing);
  bind(h, gApi.hash_table_new_full, "g_hash_table_new_full", missing);
  bind(h, gApi.hash_table_insert, "g_hash_table_insert", missing);
  bind(h, gApi.hash_table_unref, "g_hash_table_unref", missing);
  bind(h, gApi.service_get_sync, "secret_service_get_sync", missing);
  bind(h, gApi.service_lookup_sync, "secret_service_lookup_sync", missing);
  bind(h, gApi.service_store_sync, "secret_service_store_sync", missing);
  bind(h, gApi.service_clear_sync, "secret_service_clear_sync", missing);
  bind(h, gApi.value_new, "secret_value_new", missing);
  bind(h, gApi.value_get, "secret_value_get", missing);
  bind(h, gApi.value_unref, "secret_value_unref", missing);
  // On this path gApi keeps its partly bound pointers; callers must see the error from loadSecret
  // before using lib().
  if (!missing.empty())
    return base::fail(base::Errc::unavailable, base::runtimeLibraryTooOld(base::kLibsecret, missing));
  return &gApi;
}

}  // namespace

base::Result<const SecretApi*> loadSecret() {
  static std::once_flag once;
  // A failed load is not retried: every later call returns the same error.
  std::call_once(once, [] { gLoaded = load(); });
  return gLoaded;
}

const SecretApi& lib() { return gApi; }

}  // namespace keyring::detail
