#pragma once
// The token store in the user's system keychain. Items live under the service
// "tesmiro-assistant"; an item's key is a kind prefix plus the instance name
// ("instance-token:prod") and its value is the token text.
//
// Back-ends, in order: the Secret Service over the D-Bus session bus, then the
// `pass` password store when it is installed and initialised. A file-based
// store is never used. Without a session bus, open() fails at once without
// starting or contacting any bus. Every call blocks the calling thread (D-Bus
// round trips or a `pass` child process) for at most a bounded time.
// A Store is used from one thread at a time.
#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace keyring {

inline constexpr std::string_view kServiceName = "tesmiro-assistant";
inline constexpr std::string_view kInstanceTokenPrefix = "instance-token:";
inline constexpr std::string_view kCLITokenPrefix = "cli-token:";
inline constexpr std::string_view kCLIRefreshTokenPrefix = "cli-refresh-token:";

// The error a get returns for a missing item: code notFound, text "not found in keyring".
base::Error notFoundError();
bool isNotFound(const base::Error& e);

// One storage back-end; implementations live in the .cpp files.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // Raw operations on an item key. get of a missing item returns notFoundError();
  // remove of a missing item succeeds. Errors carry the back-end's own text.
  virtual base::Result<std::string> get(const std::string& key) = 0;
  virtual base::Status set(const std::string& key, const std::string& value) = 0;
  virtual base::Status remove(const std::string& key) = 0;
};

// Which back-ends open() may use; `any` is the normal order.
enum class BackendChoice { any, secretService, pass };

class Store {
 public:
  // Opens a new handle on the first back-end that can be reached.
  // Error: "failed to open keyring: %w" with the Secret Service's error.
  static base::Result<Store> open(BackendChoice choice = BackendChoice::any);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // "secret-service" or "pass".
  std::string backendName() const;

  base::Result<std::string> getInstanceToken(const std::string& name);
  base::Status setInstanceToken(const std::string& name, const std::string& token);
  base::Status deleteInstanceToken(const std::string& name);

  base::Result<std::string> getCLIToken(const std::string& name);
  base::Status setCLIToken(const std::string& name, const std::string& token);
  base::Status deleteCLIToken(const std::string& name);

  base::Result<std::string> getCLIRefreshToken(const std::string& name);
  base::Status setCLIRefreshToken(const std::string& name, const std::string& token);
  base::Status deleteCLIRefreshToken(const std::string& name);

  // Deletes the three items of the instance, ignoring every error.
  void deleteAllForInstance(const std::string& name);

  // Primitives on full item keys. get: notFoundError() for a missing item,
  // else "keyring get %q: %w"; set: "keyring set %q: %w"; remove succeeds
  // for a missing item, else "keyring delete %q: %w".
  base::Result<std::string> get(const std::string& key);
  base::Status set(const std::string& key, const std::string& value);
  base::Status remove(const std::string& key);

 private:
  explicit Store(std::unique_ptr<Backend> backend);
  std::unique_ptr<Backend> backend_;
};

}  // namespace keyring
