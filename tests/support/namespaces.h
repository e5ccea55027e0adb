#pragma once
// Private mount namespaces for tests that must not touch the machine's own /run:
// `unshare -m` as root, `unshare -r -m` (a user namespace) otherwise.
#include <string>
#include <vector>

namespace support {

// The unshare command line that runs a command in a fresh mount namespace
// whose mounts do not propagate back.
std::vector<std::string> unshareArgv();
// Whether such a namespace can be made here and a tmpfs mounted in it
// (checked once).
bool mountNamespacesWork();

}  // namespace support
