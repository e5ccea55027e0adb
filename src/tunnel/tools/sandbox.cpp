#include "tunnel/tools/sandbox.h"

#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace tunnel::tools {
namespace {

namespace fs = std::filesystem;

// Landlock's interface, spelled out here: the system headers of older
// distributions stop at ABI 2, and the numbers are fixed by the kernel's ABI.
constexpr long kSysLandlockCreateRuleset = 444;
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // read by the kernel only when the size covers it (ABI 4 and later)
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// The write rights a ruleset handles: reads and execution are never
// restricted, everything that changes the file system is.
std::uint64_t handledWrites(int abi) {
  std::uint64_t rights = kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir | kFsMakeReg |
                         kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// Rights that a rule on a file (not a directory) may carry.
std::uint64_t fileWrites(int abi) { return kFsWriteFile | (abi >= 3 ? kFsTruncate : 0); }

int landlockAbi(int& err) {
  long v = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  err = v < 0 ? errno : 0;
  return v < 0 ? 0 : static_cast<int>(v);
}

// The seccomp filter that refuses internet sockets: socket() for AF_INET and
// AF_INET6 (TCP, UDP and raw alike) fails with EACCES. io_uring is refused as
// well, as its requests create sockets without passing through the filter.
// Calls of the other ABI a 64-bit kernel runs (32-bit programs) cannot be
// told apart by family through socketcall(), so there all sockets are refused.
class SocketFilter {
 public:
  SocketFilter() { build(); }
  bool supported() const { return !code_.empty(); }
  const sock_fprog* program() const { return &prog_; }

 private:
  enum Label { kDeny, kCheckFamily, kForeign, kForeignFamily };

  void build() {
#if (defined(__x86_64__) || defined(__aarch64__)) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if defined(__x86_64__)
    constexpr std::uint32_t kNative = AUDIT_ARCH_X86_64, kForeignArch = AUDIT_ARCH_I386;
    constexpr std::uint32_t kX32 = 0x40000000;  // x32 calls share the native arch value
    constexpr std::uint32_t kForeignSocketcall = 102, kForeignSocket = 359;
#else
    constexpr std::uint32_t kNative = AUDIT_ARCH_AARCH64, kForeignArch = AUDIT_ARCH_ARM;
    constexpr std::uint32_t kX32 = 0;
    constexpr std::uint32_t kForeignSocketcall = UINT32_MAX, kForeignSocket = 281;
#endif
    constexpr std::uint32_t kIoUringSetup = 425;  // the same number on every architecture
    const std::uint32_t nrOffset = offsetof(seccomp_data, nr);
    const std::uint32_t archOffset = offsetof(seccomp_data, arch);
    const std::uint32_t familyOffset = offsetof(seccomp_data, args);  // low half of the first argument

    load(archOffset);
    jumpIf(kNative, -1, kForeign);
    load(nrOffset);
    jumpIf(__NR_socket, kCheckFamily, -1);
    if (kX32) jumpIf(kX32 | __NR_socket, kCheckFamily, -1);
    jumpIf(kIoUringSetup, kDeny, -1);
    if (kX32) jumpIf(kX32 | kIoUringSetup, kDeny, -1);
    ret(SECCOMP_RET_ALLOW);

    mark(kCheckFamily);
    load(familyOffset);
    jumpIf(AF_INET, kDeny, -1);
    jumpIf(AF_INET6, kDeny, -1);
    ret(SECCOMP_RET_ALLOW);

    mark(kForeign);
    jumpIf(kForeignArch, -1, kForeignFamily);  // an unknown ABI: nothing to look at
    load(nrOffset);
    jumpIf(kForeignSocket, kDeny, -1);
    jumpIf(kForeignSocketcall, kDeny, -1);
    jumpIf(kIoUringSetup, kDeny, -1);
    mark(kForeignFamily);
    ret(SECCOMP_RET_ALLOW);

    mark(kDeny);
    ret(SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));

    for (const auto& [at, target] : jumps_) {
      auto [label, whenTrue] = target;
      auto distance = static_cast<std::uint8_t>(labels_.at(label) - at - 1);
      (whenTrue ? code_[at].jt : code_[at].jf) = distance;
    }
    prog_.len = static_cast<unsigned short>(code_.size());
    prog_.filter = code_.data();
#endif
  }

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // Jumps to `whenTrue` or `whenFalse` (-1: the next instruction).
  void jumpIf(std::uint32_t value, int whenTrue, int whenFalse) {
    std::size_t at = code_.size();
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    if (whenTrue >= 0) jumps_.push_back({at, {whenTrue, true}});
    if (whenFalse >= 0) jumps_.push_back({at, {whenFalse, false}});
  }
  void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  void mark(int label) { labels_[label] = code_.size(); }

  std::vector<sock_filter> code_;
  std::vector<std::pair<std::size_t, std::pair<int, bool>>> jumps_;
  std::map<int, std::size_t> labels_;
  sock_fprog prog_{};
};

const SocketFilter& socketFilter() {
  static const SocketFilter filter;
  return filter;
}

// Writes `text` to the file at `path`, as /proc/self/uid_map wants it.
// Async-signal-safe.
bool writeWhole(const char* path, const char* text, std::size_t size) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

struct NamespacePlan {
  int flags = 0;
  const std::string* uidMap = nullptr;
  const std::string* gidMap = nullptr;
};

// In the child: a private mount namespace (with a user namespace when
// `plan.flags` asks for one) whose mounts do not reach the rest of the
// system, and `path` mounted read-only over itself for each entry.
// Async-signal-safe; returns 0 or an errno value with `step` set.
template <class Mounts>
int enterNamespace(const NamespacePlan& plan, const Mounts& mounts, const char*& step) {
  if (::unshare(plan.flags) != 0) {
    step = "failed to make a private mount namespace";
    return errno;
  }
  if (plan.flags & CLONE_NEWUSER) {
    static constexpr char kDeny[] = "deny";
    if (!writeWhole("/proc/self/setgroups", kDeny, sizeof kDeny - 1) ||
        !writeWhole("/proc/self/uid_map", plan.uidMap->c_str(), plan.uidMap->size()) ||
        !writeWhole("/proc/self/gid_map", plan.gidMap->c_str(), plan.gidMap->size())) {
      step = "failed to map the user into its namespace";
      return errno;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    step = "failed to make the mount namespace private";
    return errno;
  }
  for (const auto& m : mounts) {
    if (::mount(m.path.c_str(), m.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, m.path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | m.lockedFlags, nullptr) != 0) {
      step = "failed to mount .git read-only";
      return errno;
    }
  }
  return 0;
}

// Runs `fn` in a forked child and tells whether it returned 0. Only
// async-signal-safe work in `fn`.
template <class Fn>
bool succeedsInChild(const Fn& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() == 0 ? 0 : 1);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The flags of the mount holding `path` that a remount in a user namespace
// must keep.
unsigned long lockedMountFlags(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

struct ProbeMount {
  std::string path;
  unsigned long lockedFlags = 0;
};

// Where private temporary directories are made: $TMPDIR, else /tmp.
std::string tempBase() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : base.string();
}

std::string idMap(unsigned id) { return fmt::format("{} {} 1\n", id, id); }

// Which unshare() flags give a child a private mount namespace in which a
// directory can be mounted read-only: a plain one as root, else one inside a
// user namespace. 0 when neither works here.
int probeNamespaces() {
  std::string pattern = tempBase() + "/tesmiro-assistant-probe-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  if (!made) return 0;
  std::vector<ProbeMount> mounts{{made, lockedMountFlags(made)}};
  const std::string uidMap = idMap(::geteuid());
  const std::string gidMap = idMap(::getegid());
  int found = 0;
  std::vector<int> candidates;
  if (::geteuid() == 0) candidates.push_back(CLONE_NEWNS);
  candidates.push_back(CLONE_NEWUSER | CLONE_NEWNS);
  for (int flags : candidates) {
    NamespacePlan plan{flags, &uidMap, &gidMap};
    if (succeedsInChild([&] {
          const char* step = nullptr;
          return enterNamespace(plan, mounts, step);
        })) {
      found = flags;
      break;
    }
  }
  ::rmdir(made);
  return found;
}

bool probeSocketFilter() {
  const SocketFilter& filter = socketFilter();
  if (!filter.supported()) return false;
  return succeedsInChild([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter.program(), 0, 0) == 0 ? 0 : 1;
  });
}

// A path descriptor for a rule; -1 when the path is missing (or, with
// `directory`, not a directory).
int openForRule(const std::string& path, bool directory) {
  return ::open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
}

}  // namespace

base::Result<SandboxSettings> sandboxSettings(const std::optional<std::string>& mode, std::optional<bool> network) {
  SandboxSettings s;
  if (mode) {
    if (*mode == "off") {
      s.mode = SandboxMode::off;
    } else if (*mode == "read-only") {
      s.mode = SandboxMode::readOnly;
    } else if (*mode == "workspace") {
      s.mode = SandboxMode::workspace;
    } else {
      return base::fail(base::Errc::invalidInput,
                        fmt::format("invalid tunnel.tools.terminal.sandbox {}: want off, read-only or workspace",
                                    base::quote(*mode)));
    }
  }
  s.network = network.value_or(true);
  return s;
}

std::string_view sandboxModeName(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::off: return "off";
    case SandboxMode::readOnly: return "read-only";
    case SandboxMode::workspace: return "workspace";
  }
  return "off";
}

SandboxSupport probeSandbox(const SandboxSettings& settings) {
  SandboxSupport s;
  if (settings.mode == SandboxMode::off) return s;
  int err = 0;
  s.landlockAbi = landlockAbi(err);
  if (s.landlockAbi <= 0) {
    s.unavailable = err == EOPNOTSUPP ? "landlock is disabled in this kernel"
                    : err == ENOSYS   ? "landlock is not supported by this kernel"
                                      : fmt::format("landlock: {}", base::errnoText(err));
    return s;
  }
  if (!settings.network) {
    s.landlockNetwork = s.landlockAbi >= 4;
    s.socketFilter = probeSocketFilter();
    if (!s.landlockNetwork && !s.socketFilter) {
      s.unavailable = fmt::format("network confinement needs landlock v4 or seccomp (the kernel offers landlock v{})",
                                  s.landlockAbi);
      return s;
    }
  }
  if (settings.mode == SandboxMode::workspace) s.namespaceFlags = probeNamespaces();
  return s;
}

std::string describeSandbox(const SandboxSettings& settings, const SandboxSupport& support) {
  if (!support.unavailable.empty()) {
    return fmt::format("unavailable ({}); terminal commands will be refused", support.unavailable);
  }
  std::string_view network = settings.network ? "on" : support.socketFilter ? "off" : "off except UDP";
  std::string text =
      fmt::format("{}, network {} (landlock v{})", sandboxModeName(settings.mode), network, support.landlockAbi);
  if (settings.mode == SandboxMode::workspace && support.namespaceFlags == 0) text += "; git metadata not protected";
  return text;
}

base::Result<std::unique_ptr<CommandSandbox>> CommandSandbox::prepare(const SandboxSettings& settings,
                                                                      const SandboxSupport& support,
                                                                      const std::vector<std::string>& writable) {
  if (!support.unavailable.empty()) return base::fail(base::Errc::unavailable, support.unavailable);
  std::unique_ptr<CommandSandbox> box(new CommandSandbox());
  const int abi = support.landlockAbi;

  std::string pattern = tempBase() + "/tesmiro-assistant-cmd-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    return base::fail(base::Errc::io,
                      fmt::format("failed to create a private temporary directory: {}", base::errnoText(errno)));
  }
  box->tempDir_ = pattern;

  RulesetAttr attr{handledWrites(abi), 0};
  std::size_t attrSize = sizeof attr.handledAccessFs;
  if (!settings.network && support.landlockNetwork) {
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;  // and no rule: no TCP at all
    attrSize = sizeof attr;
  }
  long fd = ::syscall(kSysLandlockCreateRuleset, &attr, attrSize, 0U);
  if (fd < 0) {
    return base::fail(base::Errc::unavailable,
                      fmt::format("failed to create landlock ruleset: {}", base::errnoText(errno)));
  }
  box->rulesetFd_ = static_cast<int>(fd);

  auto addRule = [&](int target, std::uint64_t rights) -> base::Status {
    PathBeneathAttr rule{rights, target};
    long rc = ::syscall(kSysLandlockAddRule, box->rulesetFd_, kRulePathBeneath, &rule, 0U);
    int err = errno;
    ::close(target);
    if (rc != 0) {
      return base::fail(base::Errc::unavailable, fmt::format("failed to add landlock rule: {}", base::errnoText(err)));
    }
    return {};
  };

  int tmp = openForRule(box->tempDir_, true);
  if (tmp < 0) {
    return base::fail(base::Errc::io,
                      fmt::format("failed to open the private temporary directory: {}", base::errnoText(errno)));
  }
  if (auto st = addRule(tmp, handledWrites(abi)); !st) return std::unexpected(st.error());
  for (const char* device : {"/dev/null", "/dev/tty"}) {
    int dev = openForRule(device, false);
    if (dev < 0) continue;
    if (auto st = addRule(dev, fileWrites(abi)); !st) return std::unexpected(st.error());
  }

  std::vector<std::string> seenGit;
  for (const std::string& dir : writable) {
    int d = openForRule(dir, true);
    if (d < 0) continue;  // gone or not a directory: nothing to allow
    if (auto st = addRule(d, handledWrites(abi)); !st) return std::unexpected(st.error());
    if (support.namespaceFlags == 0) continue;
    std::string git = (fs::path(dir) / ".git").string();
    struct stat st {};
    if (::lstat(git.c_str(), &st) != 0) continue;
    char resolved[PATH_MAX];
    if (!::realpath(git.c_str(), resolved)) continue;
    if (::stat(resolved, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    if (std::find(seenGit.begin(), seenGit.end(), resolved) != seenGit.end()) continue;
    seenGit.emplace_back(resolved);
    box->gitMounts_.push_back({resolved, lockedMountFlags(resolved)});
  }
  box->gitPaths_ = std::move(seenGit);

  box->namespaceFlags_ = box->gitMounts_.empty() ? 0 : support.namespaceFlags;
  if (box->namespaceFlags_ & CLONE_NEWUSER) {
    box->uidMap_ = idMap(::geteuid());
    box->gidMap_ = idMap(::getegid());
  }
  // The filter is built here, never in the child.
  if (!settings.network && support.socketFilter) box->socketFilter_ = socketFilter().program();
  return box;
}

CommandSandbox::~CommandSandbox() {
  if (rulesetFd_ >= 0) ::close(rulesetFd_);
  if (!tempDir_.empty()) removeTree(tempDir_);
}

int CommandSandbox::apply(const char*& step) const noexcept {
  if (namespaceFlags_ != 0) {
    NamespacePlan plan{namespaceFlags_, &uidMap_, &gidMap_};
    if (int err = enterNamespace(plan, gitMounts_, step); err != 0) return err;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    step = "failed to set no_new_privs";
    return errno;
  }
  if (::syscall(kSysLandlockRestrictSelf, rulesetFd_, 0U) != 0) {
    step = "failed to apply landlock rules";
    return errno;
  }
  if (socketFilter_ && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, socketFilter_, 0, 0) != 0) {
    step = "failed to install the socket filter";
    return errno;
  }
  return 0;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // Give back the owner's rights on every directory, then try once more.
  auto reopen = [](const fs::path& dir, auto& self, int depth) -> void {
    if (depth > 256) return;  // deeper than any command makes in a few minutes; the rest stays
    ::chmod(dir.c_str(), 0700);
    std::error_code iec;
    for (fs::directory_iterator it(dir, iec), end; !iec && it != end; it.increment(iec)) {
      std::error_code sec;
      if (it->symlink_status(sec).type() == fs::file_type::directory) self(it->path(), self, depth + 1);
    }
  };
  reopen(path, reopen, 0);
  fs::remove_all(path, ec);
}

}  // namespace tunnel::tools
