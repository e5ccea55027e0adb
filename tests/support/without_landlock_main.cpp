// ta-without-landlock PROGRAM ARGS...: runs PROGRAM as on a kernel without
// Landlock (its Landlock system calls fail with ENOSYS).
#include "support/kernel.h"

#include <unistd.h>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ta-without-landlock PROGRAM ARGS...\n");
    return 2;
  }
  if (!support::hideLandlock()) {
    std::perror("ta-without-landlock: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::perror("ta-without-landlock: exec");
  return 127;
}
