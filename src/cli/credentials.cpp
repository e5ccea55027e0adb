/*
 * Looks up tokens in the configuration first and falls back to the keychain only when the
 * configured value is empty. A missing keychain item or an unavailable keychain both give an empty
 * string.
 */
#include "cli/credentials.h"

namespace cli {

keyring::Store* LazyStore::get() {
  if (!tried_) {
    tried_ = true;
    auto opened = keyring::Store::open();
    // A failed open leaves store_ empty with tried_ set, so get keeps returning nullptr without
    // retrying.
    if (opened) store_.emplace(std::move(*opened));
  }
  return store_ ? &*store_ : nullptr;
}

std::string resolveCLIToken(const config::Instance& instance, const std::string& name, LazyStore& store) {
  std::string token = instance.resolvedCLIToken();
  if (!token.empty()) return token;
  if (keyring::Store* s = store.get()) {
    auto item = s->getCLIToken(name);
    if (item) return *item;
  }
  return {};
}

std::string resolveCLIRefreshToken(const config::Instance& instance, const std::string& name, LazyStore& store) {
  std::string token = instance.resolvedCLIRefreshToken();
  if (!token.empty()) return token;
  if (keyring::Store* s = store.get()) {
    auto item = s->getCLIRefreshToken(name);
    if (item) return *item;
  }
  return {};
}

bool hasCLIAuth(const config::Instance& instance, const std::string& name, LazyStore& store) {
  // The endpoint is checked first, so an instance without one never opens the keychain.
  if (instance.apiEndpoint.empty()) return false;
  return !resolveCLIToken(instance, name, store).empty();
}

}  // namespace cli
