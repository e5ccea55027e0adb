#pragma once
// The kernel sandbox for the terminal tool's commands, under the command
// check: Landlock keeps writes to the places a command may change, a private
// mount namespace keeps the .git entries at the top of those places
// read-only, and with the network switched off Landlock TCP rules and a
// seccomp filter on socket() keep internet sockets closed.
//
// Everything is prepared in the tunnel's process (the ruleset, the paths, the
// filter) and applied in the child between fork and exec, so the tunnel
// itself is never confined. A setting the kernel cannot provide refuses
// commands; nothing runs unconfined when confinement was asked for.
#include "base/error.h"
#include "base/process.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::tools {

enum class SandboxMode { off, readOnly, workspace };

struct SandboxSettings {
  SandboxMode mode = SandboxMode::off;
  bool network = true;  // with a sandbox: may commands open internet sockets
};

// The settings from tunnel.tools.terminal.sandbox and sandbox_network; absent
// values give off and true. Error for any other mode:
// `invalid tunnel.tools.terminal.sandbox "x": want off, read-only or workspace`.
base::Result<SandboxSettings> sandboxSettings(const std::optional<std::string>& mode, std::optional<bool> network);

// "off", "read-only", "workspace".
std::string_view sandboxModeName(SandboxMode mode);

// What the running kernel offers for some settings; looked at once, when the
// terminal tool is built.
struct SandboxSupport {
  int landlockAbi = 0;  // 0: no Landlock
  // Why commands cannot be confined as asked; empty when they can. Commands
  // are then refused with "terminal sandbox unavailable: <this>".
  std::string unavailable;
  bool landlockNetwork = false;  // network off through Landlock TCP rules (ABI 4 and later)
  bool socketFilter = false;     // network off through the seccomp filter on socket()
  // The unshare() flags that give a command its private mount namespace
  // (CLONE_NEWNS, with CLONE_NEWUSER when not root); 0 when none can be made,
  // so .git entries are not protected.
  int namespaceFlags = 0;
};

// Looks at the kernel for `settings` (mode off: nothing to look at). Forks
// short-lived children to try namespaces and seccomp; safe to call while
// other threads run.
SandboxSupport probeSandbox(const SandboxSettings& settings);

// The start-up line's text after "terminal sandbox: ", e.g.
// "workspace, network off (landlock v4)" or
// "unavailable (<reason>); terminal commands will be refused".
std::string describeSandbox(const SandboxSettings& settings, const SandboxSupport& support);

// One command's confinement. prepare() runs in the tunnel's process; apply()
// runs in the command's child before the exec. The destructor removes the
// private temporary directory with everything the command left in it.
class CommandSandbox final : public base::ChildSetup {
 public:
  // Makes the command's private temporary directory and a Landlock ruleset
  // under which the command may write only there, to /dev/null and /dev/tty,
  // and under `writable` (existing directories; others are skipped), and
  // finds the .git entries at the top of `writable` that the child mounts
  // read-only. Errors are the reasons of "terminal sandbox unavailable".
  static base::Result<std::unique_ptr<CommandSandbox>> prepare(const SandboxSettings& settings,
                                                               const SandboxSupport& support,
                                                               const std::vector<std::string>& writable);
  ~CommandSandbox() override;
  CommandSandbox(const CommandSandbox&) = delete;
  CommandSandbox& operator=(const CommandSandbox&) = delete;

  // The private temporary directory; the command gets it as TMPDIR.
  const std::string& tempDir() const { return tempDir_; }
  // The .git entries the child mounts read-only.
  const std::vector<std::string>& protectedGitPaths() const { return gitPaths_; }

  int apply(const char*& step) const noexcept override;

 private:
  CommandSandbox() = default;

  struct GitMount {
    std::string path;
    unsigned long lockedFlags = 0;  // the mount's nosuid, nodev, noexec and atime flags, kept on remount
  };

  std::string tempDir_;
  int rulesetFd_ = -1;
  int namespaceFlags_ = 0;
  const void* socketFilter_ = nullptr;  // the seccomp program, when the network is off through it
  std::string uidMap_, gidMap_;         // "<id> <id> 1\n" for a user namespace
  std::vector<GitMount> gitMounts_;
  std::vector<std::string> gitPaths_;
};

// Removes a directory tree even where its contents took away their own
// permissions (a directory left mode 000, say). Best effort.
void removeTree(const std::string& path);

}  // namespace tunnel::tools
