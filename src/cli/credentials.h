#pragma once
// Where an instance's tokens come from: the configuration file first, then the
// keychain. The keychain is opened lazily, only when a lookup needs it, so
// commands that never need a stored token never touch D-Bus.
#include "config/config.h"
#include "keyring/store.h"

#include <optional>
#include <string>

namespace cli {

// Opens the keychain on first use and remembers the outcome.
class LazyStore {
 public:
  // The open store, or nullptr when the keychain is unavailable.
  keyring::Store* get();

 private:
  bool tried_ = false;
  std::optional<keyring::Store> store_;
};

// The instance's CLI access token: the configured value (references expanded),
// else the keychain item "cli-token:<name>", else empty.
std::string resolveCLIToken(const config::Instance& instance, const std::string& name, LazyStore& store);
// The same for the refresh token ("cli-refresh-token:<name>").
std::string resolveCLIRefreshToken(const config::Instance& instance, const std::string& name, LazyStore& store);
// True when the instance signed in through the browser: it has an API
// endpoint and a CLI access token in the file or the keychain.
bool hasCLIAuth(const config::Instance& instance, const std::string& name, LazyStore& store);

}  // namespace cli
