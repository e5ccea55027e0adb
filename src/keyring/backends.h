#pragma once
// Factories for the store's back-ends. Internal to keyring/.
#include "base/error.h"
#include "keyring/store.h"

#include <memory>

namespace keyring::detail {

// The Secret Service over the D-Bus session bus. Fails at once, without
// touching D-Bus, when no session bus is configured; never autolaunches one.
base::Result<std::unique_ptr<Backend>> openSecretService();

// The `pass` password store: fails when `pass` is not on PATH or the store
// has not been initialised (no .gpg-id).
base::Result<std::unique_ptr<Backend>> openPass();

// Encodes an item key as one path component of the password store: letters,
// digits and "._:@+-" stay, every other byte becomes %XX.
std::string passEntryName(std::string_view key);

}  // namespace keyring::detail
