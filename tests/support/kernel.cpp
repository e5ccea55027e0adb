/*
 * Probes the running kernel for Landlock and installs a seccomp filter that makes the Landlock
 * system calls look absent.
 */
#include "support/kernel.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace support {

int landlockAbi(std::string* why) {
  long v = ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U /* version */);
  // With the version flag the call creates no ruleset and returns the ABI version, so any positive
  // value is the version itself.
  if (v > 0) return static_cast<int>(v);
  if (why) *why = errno == ENOSYS ? "the kernel has no Landlock" : std::string("Landlock: ") + std::strerror(errno);
  return 0;
}

bool hideLandlock() {
  constexpr unsigned kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
  // Loads the syscall number; below 444 it jumps to allow, above 446 it skips to allow, so only
  // 444 through 446 return ENOSYS.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),  // landlock_create_ruleset,
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 446, 1, 0),  // landlock_add_rule, landlock_restrict_self
      BPF_STMT(BPF_RET | BPF_K, kEnosys),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace support
