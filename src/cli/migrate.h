#pragma once

namespace cli {

// Moves every plain token of the configuration file into the keychain and
// empties it in the file. Runs before each command; it never fails the
// command, never prints an error and opens the keychain only when there is a
// plain token to move. Prints "Migrated N token(s) to system keychain" on
// standard error when it moved any.
void migrateTokensToKeyring();

}  // namespace cli
