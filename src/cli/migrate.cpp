#include "cli/migrate.h"

#include "config/config.h"
#include "keyring/store.h"

#include <cstdio>
#include <mutex>

namespace cli {

void migrateTokensToKeyring() {
  std::lock_guard lock(config::configLock());
  // Most files keep no token in plain text (they name variables or use the
  // keychain): those are not parsed here.
  auto loaded = config::loadIfPlainSecrets();
  if (!loaded || !*loaded) return;
  config::Config* cfg = &**loaded;
  bool anyPlain = false;
  for (const auto& [name, instance] : cfg->instances) {
    if (config::isPlainSecret(instance.token) || config::isPlainSecret(instance.cliToken) ||
        config::isPlainSecret(instance.cliRefreshToken))
      anyPlain = true;
  }
  if (!anyPlain) return;

  auto store = keyring::Store::open();
  if (!store) return;
  // A keychain can be reachable yet refuse writes (locked, read-only): try
  // one throwaway item before touching the configuration.
  static const std::string kProbe = "__tesmiro-assistant-keyring-probe__";
  if (!store->setInstanceToken(kProbe, "test")) return;
  (void)store->deleteInstanceToken(kProbe);

  keyring::Store* s = &*store;
  config::KeyringSetters setters{
      [s](const std::string& n, const std::string& t) { return s->setInstanceToken(n, t); },
      [s](const std::string& n, const std::string& t) { return s->setCLIToken(n, t); },
      [s](const std::string& n, const std::string& t) { return s->setCLIRefreshToken(n, t); },
  };
  auto [count, status] = cfg->migrateTokensToKeyring(setters);
  if (!status || count == 0) return;
  if (!cfg->save()) return;
  std::fprintf(stderr, "Migrated %d token(s) to system keychain\n", count);
}

}  // namespace cli
