/*
 * Runs an external program on the terminal this process shares, and waits for it. preferredEditor
 * picks the command, editFile wraps it in a shell call, and runOnTerminal spawns it and waits. For
 * the whole spawn and wait, an IgnoredSignals guard makes this process ignore SIGINT, SIGQUIT and
 * SIGTSTP. The spawn attributes give the child the default action for those three and SIGPIPE, and
 * an empty signal mask.
 */
#include "term/editor.h"

#include "base/process.h"
#include "base/text.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace term {
namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGQUIT, SIGTSTP};

// Ignores the three signals for as long as it lives, then puts the previous actions back.
class IgnoredSignals {
 public:
  IgnoredSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Each old action is saved at the same index as its signal, so the destructor can put them
    // back one for one.
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) ::sigaction(kHeldSignals[i], &ignore, &previous_[i]);
  }
  ~IgnoredSignals() {
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) ::sigaction(kHeldSignals[i], &previous_[i], nullptr);
  }
  IgnoredSignals(const IgnoredSignals&) = delete;
  IgnoredSignals& operator=(const IgnoredSignals&) = delete;

 private:
  struct sigaction previous_[std::size(kHeldSignals)]{};
};

}  // namespace

std::string preferredEditor() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "vi";
}

base::Result<int> runOnTerminal(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail(base::Errc::invalidInput, "no program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored action survives exec, so without this reset the child would inherit the ignore that
  // the guard sets up just before the spawn.
  for (int sig : kHeldSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  IgnoredSignals held;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(base::Errc::io, fmt::format("{}: {}", argv[0], base::errnoText(rc)));
  int status = 0;
  // A signal arriving during the wait gives EINTR, so the wait is retried; any other error is
  // reported with the program name.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return base::fail(base::Errc::io, fmt::format("wait for {}: {}", argv[0], base::errnoText(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child ended by SIGINT (2) gives 130.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

base::Result<int> editFile(const std::string& editor, const std::string& file) {
  // The shell parses the editor string, so it may carry arguments. The file arrives as $1 after $0
  // "sh", so spaces in the path are never split: "code --wait" and "a b.md" run code --wait "a
  // b.md".
  return runOnTerminal({"/bin/sh", "-c", editor + " \"$1\"", "sh", file});
}

}  // namespace term
