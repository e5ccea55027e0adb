// The Secret Service back-end on libsecret.
//
// GLib would connect to a session bus it finds by any means, including
// starting one through dbus-launch (autolaunch), and its synchronous calls
// have no overall time limit. So we decide ourselves whether a session bus
// exists before GLib sees the request, refuse addresses that ask for
// autolaunch, and run every call with a cancellable that a watchdog thread
// cancels when the call takes too long.
#include "keyring/backends.h"
#include "keyring/secret_api.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace keyring::detail {

namespace {

using namespace std::chrono_literals;

// Connecting and opening a session: the bus and the service answer within
// milliseconds when they are up.
constexpr auto kOpenTimeout = 5s;
// Reading or writing an item may wait for the user to unlock the keychain.
constexpr auto kCallTimeout = 25s;

const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Cancels `cancellable` when the scope lasts longer than `timeout`.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
            lib().cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Runs `call(cancellable, &error)` under a watchdog and turns a GError into our error.
template <class F>
auto guarded(std::chrono::milliseconds timeout, F&& call) {
  GCancellable* cancellable = lib().cancellable_new();
  GError* error = nullptr;
  auto result = [&] {
    Watchdog dog(cancellable, timeout);
    return call(cancellable, &error);
  }();
  const bool timedOut = lib().cancellable_is_cancelled(cancellable);
  lib().object_unref(cancellable);
  std::optional<base::Error> err;
  if (error) {
    err = timedOut ? base::Error{base::Errc::timedOut,
                                 fmt::format("no answer from the secret service within {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}
                   : base::Error{base::Errc::unavailable, error->message ? error->message : "unknown error"};
    lib().error_free(error);
  }
  return std::pair{result, err};
}

// D-Bus carries only valid UTF-8 in attribute values.
base::Status checkKey(const std::string& key) {
  if (!lib().utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    return base::fail(base::Errc::invalidInput, "the item key is not valid UTF-8");
  }
  return {};
}

GHashTable* attributesFor(const std::string& key) {
  GHashTable* attrs = lib().hash_table_new_full(lib().str_hash, lib().str_equal, nullptr, lib().free);
  lib().hash_table_insert(attrs, const_cast<char*>("service"), lib().strndup(kServiceName.data(), kServiceName.size()));
  lib().hash_table_insert(attrs, const_cast<char*>("key"), lib().strdup(key.c_str()));
  return attrs;
}

// True when the session bus can be found without autolaunching one.
base::Status checkSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    if (std::string_view(address).find("autolaunch:") != std::string_view::npos) {
      return base::fail(base::Errc::unavailable, "the session bus address asks for autolaunch, which is not used");
    }
    return {};
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return base::fail(
      base::Errc::unavailable,
      "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist");
}

class SecretServiceBackend final : public Backend {
 public:
  // Takes over one reference to each.
  SecretServiceBackend(GDBusConnection* bus, SecretService* service) : bus_(bus), service_(service) {}
  ~SecretServiceBackend() override {
    lib().object_unref(service_);
    lib().object_unref(bus_);
  }
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  std::string name() const override { return "secret-service"; }

  base::Result<std::string> get(const std::string& key) override {
    if (auto st = checkKey(key); !st) return std::unexpected(st.error());
    GHashTable* attrs = attributesFor(key);
    auto [value, err] = guarded(kCallTimeout, [&](GCancellable* c, GError** e) {
      return lib().service_lookup_sync(service_, &kSchema, attrs, c, e);
    });
    lib().hash_table_unref(attrs);
    if (err) {
      if (value) lib().value_unref(value);
      return std::unexpected(*err);
    }
    if (!value) return std::unexpected(notFoundError());
    gsize length = 0;
    const gchar* bytes = lib().value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    lib().value_unref(value);
    return out;
  }

  base::Status set(const std::string& key, const std::string& value) override {
    if (auto st = checkKey(key); !st) return st;
    GHashTable* attrs = attributesFor(key);
    SecretValue* secret = lib().value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // Items carry only their key and value: the label stays empty.
    auto [ok, err] = guarded(kCallTimeout, [&](GCancellable* c, GError** e) {
      return lib().service_store_sync(service_, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, "", secret, c, e);
    });
    lib().value_unref(secret);
    lib().hash_table_unref(attrs);
    if (err) return std::unexpected(*err);
    if (!ok) return base::fail(base::Errc::unavailable, "the secret service did not store the item");
    return {};
  }

  base::Status remove(const std::string& key) override {
    if (auto st = checkKey(key); !st) return st;
    GHashTable* attrs = attributesFor(key);
    auto [cleared, err] = guarded(kCallTimeout, [&](GCancellable* c, GError** e) {
      return lib().service_clear_sync(service_, &kSchema, attrs, c, e);
    });
    lib().hash_table_unref(attrs);
    (void)cleared;  // false without an error: there was nothing to delete
    if (err) return std::unexpected(*err);
    return {};
  }

 private:
  GDBusConnection* bus_;  // keeps the shared session connection alive while the store is open
  SecretService* service_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> openSecretService() {
  if (auto st = checkSessionBus(); !st) return std::unexpected(st.error());
  if (auto loaded = loadSecret(); !loaded) return std::unexpected(loaded.error());
  auto [bus, busErr] =
      guarded(kOpenTimeout, [](GCancellable* c, GError** e) { return lib().bus_get_sync(G_BUS_TYPE_SESSION, c, e); });
  if (busErr) {
    if (bus) lib().object_unref(bus);
    return std::unexpected(*busErr);
  }
  // The shared connection would otherwise end the process when the bus goes away.
  lib().dbus_connection_set_exit_on_close(bus, FALSE);

  auto [service, err] = guarded(kOpenTimeout, [](GCancellable* c, GError** e) {
    return lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, e);
  });
  if (err || !service) {
    if (service) lib().object_unref(service);
    lib().object_unref(bus);
    if (err) return std::unexpected(*err);
    return base::fail(base::Errc::unavailable, "the secret service is not available");
  }
  return std::unique_ptr<Backend>(std::make_unique<SecretServiceBackend>(bus, service));
}

}  // namespace keyring::detail
