// Preloaded into the program by the package tests: appends one line
// "<object that called>\t<name asked for>" to the file named by
// TA_DLOPEN_LOG for every dlopen call, then opens the library as asked.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* dlopen(const char* file, int mode) {
  static void* (*real)(const char*, int);
  if (real == NULL) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  const char* log = getenv("TA_DLOPEN_LOG");
  Dl_info info;
  if (log != NULL && file != NULL && dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != NULL) {
    char line[4096];
    int n = snprintf(line, sizeof line, "%s\t%s\n", info.dli_fname, file);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && n > 0) {
      ssize_t ignored = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
      (void)ignored;
    }
    if (fd >= 0) close(fd);
  }
  return real(file, mode);
}
