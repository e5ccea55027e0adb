/*
 * Store wraps the one Backend chosen by open and turns each token kind and instance name into a
 * full item key. It wraps back-end errors with the operation and the quoted key. A missing item is
 * the exception: get passes notFoundError() through unwrapped and remove treats it as success, so
 * callers can still test for it with isNotFound.
 */
#include "keyring/store.h"

#include "base/quote.h"
#include "keyring/backends.h"

#include <fmt/format.h>

#include <cassert>

namespace keyring {

namespace {
constexpr std::string_view kNotFoundText = "not found in keyring";

// For example, prefix "cli-token:" and name "prod" give the item key "cli-token:prod".
std::string itemKey(std::string_view prefix, const std::string& name) { return std::string(prefix) + name; }
}  // namespace

base::Error notFoundError() { return base::Error{base::Errc::notFound, std::string(kNotFoundText)}; }

// Both the code and the exact text must match, so a notFound error that was wrapped, and so
// carries a prefix, does not count.
bool isNotFound(const base::Error& e) { return e.code == base::Errc::notFound && e.message == kNotFoundText; }

base::Result<Store> Store::open(BackendChoice choice) {
  // pass alone: the Secret Service is not tried at all.
  if (choice == BackendChoice::pass) {
    auto pass = detail::openPass();
    if (!pass) return base::wrapped(pass.error(), "failed to open keyring");
    return Store(std::move(*pass));
  }
  auto secretService = detail::openSecretService();
  if (secretService) return Store(std::move(*secretService));
  // Only `any` falls back; with secretService the Secret Service error is returned at once.
  if (choice == BackendChoice::any) {
    // The pass error is dropped here: when both fail, the caller sees the Secret Service's reason.
    if (auto pass = detail::openPass()) return Store(std::move(*pass));
  }
  return base::wrapped(secretService.error(), "failed to open keyring");
}

Store::Store(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// A moved-from Store has no back-end and reports an empty name.
std::string Store::backendName() const { return backend_ ? backend_->name() : std::string(); }

base::Result<std::string> Store::get(const std::string& key) {
  assert(backend_ && "use of a moved-from Store");
  auto value = backend_->get(key);
  // Wrapped, a missing item would read "keyring get "x": not found in keyring", which isNotFound
  // rejects.
  if (!value && !isNotFound(value.error())) {
    return base::wrapped(value.error(), fmt::format("keyring get {}", base::quote(key)));
  }
  return value;
}

base::Status Store::set(const std::string& key, const std::string& value) {
  assert(backend_ && "use of a moved-from Store");
  auto st = backend_->set(key, value);
  if (!st) return base::wrapped(st.error(), fmt::format("keyring set {}", base::quote(key)));
  return {};
}

base::Status Store::remove(const std::string& key) {
  assert(backend_ && "use of a moved-from Store");
  auto st = backend_->remove(key);
  // Not-found from the back-end becomes success, so deleting an absent item is not an error.
  if (!st && !isNotFound(st.error())) {
    return base::wrapped(st.error(), fmt::format("keyring delete {}", base::quote(key)));
  }
  return {};
}

base::Result<std::string> Store::getInstanceToken(const std::string& name) {
  return get(itemKey(kInstanceTokenPrefix, name));
}
base::Status Store::setInstanceToken(const std::string& name, const std::string& token) {
  return set(itemKey(kInstanceTokenPrefix, name), token);
}
base::Status Store::deleteInstanceToken(const std::string& name) { return remove(itemKey(kInstanceTokenPrefix, name)); }

base::Result<std::string> Store::getCLIToken(const std::string& name) { return get(itemKey(kCLITokenPrefix, name)); }
base::Status Store::setCLIToken(const std::string& name, const std::string& token) {
  return set(itemKey(kCLITokenPrefix, name), token);
}
base::Status Store::deleteCLIToken(const std::string& name) { return remove(itemKey(kCLITokenPrefix, name)); }

base::Result<std::string> Store::getCLIRefreshToken(const std::string& name) {
  return get(itemKey(kCLIRefreshTokenPrefix, name));
}
base::Status Store::setCLIRefreshToken(const std::string& name, const std::string& token) {
  return set(itemKey(kCLIRefreshTokenPrefix, name), token);
}
base::Status Store::deleteCLIRefreshToken(const std::string& name) {
  return remove(itemKey(kCLIRefreshTokenPrefix, name));
}

void Store::deleteAllForInstance(const std::string& name) {
  (void)deleteInstanceToken(name);
  (void)deleteCLIToken(name);
  (void)deleteCLIRefreshToken(name);
}

}  // namespace keyring
