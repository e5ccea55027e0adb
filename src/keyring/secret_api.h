#pragma once
// libsecret and the GLib functions it needs, loaded when the Secret Service is
// first opened rather than when the program starts: GLib, GIO and libgcrypt
// run start-up code that would otherwise cost every invocation, including the
// many that never touch the keychain. The table holds exactly the functions
// this folder calls.
#include "base/error.h"

#include <libsecret/secret.h>

namespace keyring::detail {

struct SecretApi {
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_free) free;
  decltype(&::g_strdup) strdup;
  decltype(&::g_strndup) strndup;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_utf8_validate) utf8_validate;
  decltype(&::g_hash_table_new_full) hash_table_new_full;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_lookup_sync) service_lookup_sync;
  decltype(&::secret_service_store_sync) service_store_sync;
  decltype(&::secret_service_clear_sync) service_clear_sync;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
};

// Loads libsecret once per process; later calls return the same table.
// Thread-safe. Error (Errc::unavailable) when it cannot be loaded.
base::Result<const SecretApi*> loadSecret();

// The loaded table; only valid after loadSecret() succeeded.
const SecretApi& lib();

}  // namespace keyring::detail
