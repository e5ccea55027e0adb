#pragma once
// What the running kernel offers the tests of the terminal sandbox, and a way
// to take Landlock away from a child as a kernel without it would.
#include <string>

namespace support {

// The Landlock ABI version of the running kernel; 0 when it has none, with
// the reason in `why`.
int landlockAbi(std::string* why = nullptr);

// Makes the Landlock system calls of the calling thread, and of every
// process it starts afterwards, fail with ENOSYS, as on a kernel built
// without Landlock. Sets no_new_privs. Call it in a child process only.
// False when the filter could not be installed.
bool hideLandlock();

}  // namespace support
