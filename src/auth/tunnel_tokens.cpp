/*
 * Gathers one instance's tunnel credentials and, when renewal is possible, builds two callbacks
 * that each open a fresh keychain handle on every call instead of keeping one.
 */
#include "auth/tunnel_tokens.h"

#include "keyring/store.h"

#include <mutex>

namespace auth {

TunnelTokens tunnelTokens(const config::Instance& instance, const std::string& name, LazyStore& store) {
  TunnelTokens t;
  t.token = resolveCLIToken(instance, name, store.get());
  t.refreshToken = resolveCLIRefreshToken(instance, name, store.get());
  t.expiresAt = instance.cliTokenExpiry();
  // Without a known expiry or a refresh token, persist and coordinate stay empty.
  if (!t.expiresAt || t.refreshToken.empty()) return t;
  // This is decided once here: if the store is unusable now, the callbacks never try the keychain,
  // and if a later open fails they go on without it.
  bool keychainUsable = store.get() != nullptr;
  t.persist = [name, keychainUsable](const cliservice::RefreshTokenResponse& tokens) {
    // One keychain handle at a time across the tunnel threads.
    static std::mutex keychainMu;
    std::lock_guard lock(keychainMu);
    std::optional<keyring::Store> keychain;
    if (keychainUsable) {
      if (auto opened = keyring::Store::open()) keychain.emplace(std::move(*opened));
    }
    return persistRefreshedTokens(name, keychain ? &*keychain : nullptr, nullptr, tokens);
  };
  // Unlike persist, this takes no lock of its own before opening the keychain.
  t.coordinate = [name, keychainUsable](const std::string& rejected, const std::string& held,
                                        const cliservice::RefreshCall& refresh) {
    std::optional<keyring::Store> keychain;
    if (keychainUsable) {
      if (auto opened = keyring::Store::open()) keychain.emplace(std::move(*opened));
    }
    return refreshCoordinated(name, keychain ? &*keychain : nullptr, {}, held, refresh, rejected);
  };
  return t;
}

}  // namespace auth
