// Preloaded into the program by the prompt tests, as a proxy wrapper or a
// different allocator would be: appends the name of the object that called
// for every connect() to the file named by TA_CONNECT_LOG, then connects as asked.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  const char* log = getenv("TA_CONNECT_LOG");
  Dl_info info;
  if (log != NULL && dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != NULL) {
    char line[4096];
    int n = snprintf(line, sizeof line, "%s\n", info.dli_fname);
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0 && n > 0) {
      ssize_t ignored = write(out, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
      (void)ignored;
    }
    if (out >= 0) close(out);
  }
  return real(fd, addr, len);
}
