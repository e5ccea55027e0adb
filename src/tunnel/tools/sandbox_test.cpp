// The terminal sandbox against the running kernel: every command here runs
// through the terminal tool, inside directories the test made, with a
// private HOME. The confinement cases are skipped only on a kernel without
// Landlock.
#include "tunnel/tools/sandbox.h"

#include "support/files.h"
#include "support/kernel.h"
#include "support/scoped.h"
#include "tunnel/tools/terminal_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

namespace tunnel::tools {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absent keys give mode off with the network on; a given network value is kept even when the mode
// is off.
TEST(SandboxSettings, ReadsTheTwoKeys) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<bool> network;
    SandboxMode wantMode;
    bool wantNetwork;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, SandboxMode::off, true},
      {"off", false, SandboxMode::off, false},
      {"read-only", std::nullopt, SandboxMode::readOnly, true},
      {"workspace", false, SandboxMode::workspace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(absent)"));
    auto s = sandboxSettings(c.mode, c.network);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->mode, c.wantMode);
    EXPECT_EQ(s->network, c.wantNetwork);
  }
  // Matching is exact: wrong case, a missing hyphen, a trailing space and the empty string are all
  // refused, and the message shows the value in double quotes.
  for (const std::string bad : {"x", "", "Workspace", "readonly", "read-only "}) {
    auto s = sandboxSettings(bad, std::nullopt);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message,
              "invalid tunnel.tools.terminal.sandbox \"" + bad + "\": want off, read-only or workspace");
  }
}

// SandboxSupport is brace-initialised in field order: landlockAbi, unavailable, landlockNetwork,
// socketFilter, namespaceFlags. For example, "tcp rules alone" has landlockNetwork true and
// socketFilter false, which describeSandbox reports as "off except UDP" because the Landlock rules
// cover only TCP.
TEST(SandboxSettings, StartUpText) {
  struct Case {
    const char* name;
    SandboxSettings settings;
    SandboxSupport support;
    const char* want;
  };
  const Case cases[] = {
      {"network off by both",
       {SandboxMode::workspace, false},
       {4, "", true, true, 1},
       "workspace, network off (landlock v4)"},
      {"network on", {SandboxMode::readOnly, true}, {7, "", false, false, 0}, "read-only, network on (landlock v7)"},
      {"tcp rules alone",
       {SandboxMode::readOnly, false},
       {5, "", true, false, 0},
       "read-only, network off except UDP (landlock v5)"},
      {"no namespaces",
       {SandboxMode::workspace, true},
       {3, "", false, false, 0},
       "workspace, network on (landlock v3); git metadata not protected"},
      {"unavailable",
       {SandboxMode::workspace, false},
       {0, "landlock is not supported by this kernel", false, false, 0},
       "unavailable (landlock is not supported by this kernel); terminal commands will be refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeSandbox(c.settings, c.support), c.want);
  }
}

// A TCP listener on 127.0.0.1 that accepts nothing (the kernel completes
// connections into its backlog) and a UDP socket, both closed with the test.
class LocalPorts {
 public:
  // Both sockets bind with port 0, so the kernel picks free ports, which tcpPort() and udpPort()
  // read back.
  LocalPorts() {
    tcp_ = open(SOCK_STREAM);
    udp_ = open(SOCK_DGRAM);
    ::listen(tcp_, 8);
  }
  ~LocalPorts() {
    ::close(tcp_);
    ::close(udp_);
  }
  int tcpPort() const { return port(tcp_); }
  int udpPort() const { return port(udp_); }
  // Whether a datagram has arrived.
  bool udpReceived() const {
    pollfd p{udp_, POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  }

 private:
  // sin_port is left 0 by the value-initialisation, which asks for an ephemeral port on the
  // loopback address.
  static int open(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static int port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int tcp_ = -1, udp_ = -1;
};

// Runs `fn` in a forked child and returns what it returned (at most 60 s).
std::string inChild(const std::function<std::string()>& fn) {
  // O_CLOEXEC keeps the pipe out of anything the child execs, so EOF arrives when the child itself
  // exits.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit, so the forked copy of the test runner never goes on to run
  // further tests or flush the parent's buffers.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  auto until = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    // The one-second poll timeout lets the 60-second deadline be checked again even when the child
    // writes nothing.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A read of 0 means the child closed its end by exiting, so everything it wrote has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class SandboxedTerminal : public ::testing::Test {
 protected:
  // The confinement cases need Landlock, so the fixture skips when support::landlockAbi reports
  // none. Unsetting TMPDIR makes the sandbox put its directories under /tmp, which
  // ReadOnlyWritesOnlyItsOwnTemporaryDirectory relies on. The .git/hooks tree under ws_ gives the
  // workspace cases a .git to protect.
  void SetUp() override {
    std::string why;
    abi_ = support::landlockAbi(&why);
    if (abi_ == 0) GTEST_SKIP() << "no terminal sandbox to test: " << why;
    env_.set("HOME", home_.string());
    env_.set("SHELL", "/bin/bash");
    env_.set("TMPDIR", std::nullopt);
    fs::create_directories(home_);
    fs::create_directories(ws_ / ".git/hooks");
    fs::create_directories(project_);
    fs::create_directories(outside_);
    support::writeFile(outside_ / "readme.txt", "readable\n");
  }

  // Every tool sees one configured project, "other" at project_, and lists home_ as
  // keep-read-only. That is how project_ becomes writable from ws_ while home_ stays closed.
  TerminalTool tool(SandboxMode mode, bool network = true) const {
    TerminalOptions o;
    o.sandbox = {mode, network};
    std::string project = project_.string();
    o.loadProjects = [project]() -> base::Result<std::vector<ProjectDir>> {
      return std::vector<ProjectDir>{{"other", project}};
    };
    o.keepReadOnly = {home_.string()};
    return TerminalTool(std::move(o));
  }

  // A request-level failure comes back as {"request_error": ...} instead of failing here, so
  // assertions on exit_code or stdout print the whole result.
  static ordered_json run(const TerminalTool& t, const std::string& command, const std::string& dir = "") {
    ordered_json in{{"command", command}};
    if (!dir.empty()) in["working_directory"] = dir;
    auto r = t.execute("execute", in.dump(), {}, {});
    if (!r) return ordered_json{{"request_error", r.error().message}};
    return *r;
  }

  // SetUp changes HOME, SHELL and TMPDIR through this object rather than through setenv directly.
  support::ScopedEnv env_;
  support::TempDir tmp_{"ta-sandbox"};
  fs::path home_ = tmp_.path() / "home";
  fs::path ws_ = tmp_.path() / "ws";
  fs::path project_ = tmp_.path() / "project";
  fs::path outside_ = tmp_.path() / "outside";
  int abi_ = 0;
};

TEST_F(SandboxedTerminal, WorkspaceWritesOnlyUnderItsDirectoriesAndKeepsGitReadOnly) {
  TerminalTool t = tool(SandboxMode::workspace);
  ASSERT_EQ(t.sandboxSupport().unavailable, "");

  ordered_json r =
      run(t, "echo in > inside.txt && mkdir sub && mv inside.txt sub/ && cat sub/inside.txt", ws_.string());
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_EQ(r["stdout"], "in\n");

  // Landlock makes the redirection fail, so bash reports "Permission denied" and exits 1. Having
  // no "error" key shows the command ran and failed, as opposed to being refused.
  r = run(t, "echo out > " + (outside_ / "planted.txt").string(), ws_.string());
  EXPECT_EQ(r["exit_code"], 1) << r.dump();
  EXPECT_NE(r["stderr"].get<std::string>().find("Permission denied"), std::string::npos) << r.dump();
  EXPECT_FALSE(r.contains("error"));
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));

  // Reads are not confined.
  r = run(t, "cat " + (outside_ / "readme.txt").string(), ws_.string());
  EXPECT_EQ(r["stdout"], "readable\n");

  // The configured projects are writable from any working directory.
  r = run(t, "touch " + (project_ / "made.txt").string(), ws_.string());
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_TRUE(fs::exists(project_ / "made.txt"));

  // .git at the top of a writable directory stays as it is.
  struct GitCase {
    const char* command;
    fs::path mustNotExist;
  };
  // .git/config does not exist at the start, so the append would create it; each case must fail
  // and leave its path absent.
  const GitCase gitCases[] = {
      {"echo 'echo hooked' > .git/hooks/pre-commit", ws_ / ".git/hooks/pre-commit"},
      {"echo '[core]' >> .git/config", ws_ / ".git/config"},
      {"mv .git moved", ws_ / "moved"},
  };
  for (const GitCase& c : gitCases) {
    SCOPED_TRACE(c.command);
    r = run(t, c.command, ws_.string());
    EXPECT_NE(r["exit_code"], 0) << r.dump();
    EXPECT_FALSE(fs::exists(c.mustNotExist));
  }
  EXPECT_TRUE(fs::is_directory(ws_ / ".git/hooks"));

  // A working directory that holds the home directory is never made writable.
  r = run(t, "touch planted", home_.string());
  EXPECT_NE(r["exit_code"], 0) << r.dump();
  EXPECT_FALSE(fs::exists(home_ / "planted"));
  r = run(t, "touch home/planted", tmp_.path().string());
  EXPECT_NE(r["exit_code"], 0) << r.dump();
  EXPECT_FALSE(fs::exists(home_ / "planted"));
}

// Without a working_directory the command runs in the tunnel's current directory (pwd shows
// outside_), yet that directory is not made writable.
TEST_F(SandboxedTerminal, WithoutANamedDirectoryTheTunnelsOwnIsNotWritable) {
  TerminalTool t = tool(SandboxMode::workspace);
  fs::path before = fs::current_path();
  fs::current_path(outside_);
  ordered_json r = run(t, "touch planted; pwd");
  fs::current_path(before);
  EXPECT_EQ(r["stdout"], outside_.string() + "\n") << r.dump();
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
}

// The output lines, in order, show each part working: TMPDIR is set, a file written there can be
// read back, mktemp -d works, /dev/null is writable, and a write in ws_ is refused.
TEST_F(SandboxedTerminal, ReadOnlyWritesOnlyItsOwnTemporaryDirectory) {
  TerminalTool t = tool(SandboxMode::readOnly);
  ordered_json r = run(t,
                       "echo $TMPDIR; echo x > \"$TMPDIR/f\" && cat \"$TMPDIR/f\"; mktemp -d >/dev/null && echo made; "
                       ": > /dev/null && echo null; touch here 2>/dev/null || echo refused",
                       ws_.string());
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  std::string out = r["stdout"];
  std::string tmpdir = out.substr(0, out.find('\n'));
  EXPECT_EQ(out, tmpdir + "\nx\nmade\nnull\nrefused\n");
  // The /tmp prefix follows from TMPDIR being unset in SetUp.
  EXPECT_TRUE(tmpdir.starts_with("/tmp/tesmiro-assistant-cmd-")) << tmpdir;
  EXPECT_FALSE(fs::exists(ws_ / "here"));
  // Gone afterwards, with what the command left in it, even unreadable.
  EXPECT_FALSE(fs::exists(tmpdir));
  // chmod 000 on a/ makes a plain remove_all fail, so this exercises removeTree's retry, which
  // first gives 0700 back to every directory.
  r = run(t, "mkdir -p \"$TMPDIR/a/b\" && touch \"$TMPDIR/a/b/c\" && chmod 000 \"$TMPDIR/a\" && echo $TMPDIR");
  std::string second = r["stdout"].get<std::string>();
  // Drops the trailing newline from echo.
  second.pop_back();
  EXPECT_NE(second, tmpdir);
  EXPECT_FALSE(fs::exists(second)) << r.dump();
}

// /dev/tcp and /dev/udp are bash redirection paths, available because SetUp sets SHELL to
// /bin/bash. The socketpair case checks that non-internet sockets still work with the network off.
TEST_F(SandboxedTerminal, NetworkSwitch) {
  LocalPorts ports;
  const std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ports.tcpPort()) + " && echo connected";
  const std::string udp = "echo datagram > /dev/udp/127.0.0.1/" + std::to_string(ports.udpPort()) + " && echo sent";
  const std::string unix = "python3 -c 'import socket; a, b = socket.socketpair(); a.send(b\"u\"); print(b.recv(1))'";
  TerminalTool closed = tool(SandboxMode::readOnly, false);
  TerminalTool open = tool(SandboxMode::readOnly, true);

  ordered_json r = run(closed, tcp);
  EXPECT_NE(r["exit_code"], 0) << r.dump();
  EXPECT_NE(r["stderr"].get<std::string>().find("Permission denied"), std::string::npos) << r.dump();
  r = run(closed, udp);
  EXPECT_NE(r["exit_code"], 0) << r.dump();
  // With the network off the datagram must never reach the listener, even though the loopback port
  // is local.
  EXPECT_FALSE(ports.udpReceived());

  EXPECT_EQ(run(open, tcp)["stdout"], "connected\n");
  EXPECT_EQ(run(open, udp)["stdout"], "sent\n");
  // Only the datagram from the open tool can be queued here, because the closed tool's send never
  // arrived.
  EXPECT_TRUE(ports.udpReceived());

  // PATH is narrowed so that python3 resolves to the binary whose presence was just checked.
  if (fs::exists("/usr/bin/python3")) {
    env_.set("PATH", "/usr/bin:/bin");
    EXPECT_EQ(run(closed, unix)["stdout"], "b'u'\n") << run(closed, unix).dump();
  }
}

// After a confined command has run, the test process can still write outside_ and reports neither
// no_new_privs nor seccomp, which shows the confinement was applied only in the command's child.
TEST_F(SandboxedTerminal, TheTunnelItselfStaysUnconfined) {
  TerminalTool t = tool(SandboxMode::readOnly, false);
  ASSERT_NE(run(t, "touch " + (outside_ / "x").string())["exit_code"], 0);
  support::writeFile(outside_ / "by-the-tunnel.txt", "fine");
  EXPECT_TRUE(fs::exists(outside_ / "by-the-tunnel.txt"));
  std::string status = support::readFile("/proc/self/status");
  EXPECT_NE(status.find("NoNewPrivs:\t0\n"), std::string::npos);
  EXPECT_NE(status.find("Seccomp:\t0\n"), std::string::npos);
}

// With the sandbox off, TMPDIR stays as SetUp left it (unset), so the echo prints "[]", and
// writing outside_ succeeds.
TEST_F(SandboxedTerminal, OffRunsCommandsAsBefore) {
  TerminalTool t = tool(SandboxMode::off);
  ordered_json r = run(t, "echo \"[$TMPDIR]\"; touch " + (outside_ / "free.txt").string(), ws_.string());
  EXPECT_EQ(r["stdout"], "[]\n");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_TRUE(fs::exists(outside_ / "free.txt"));
}

// As root, the cases above run with a plain mount namespace; an ordinary
// user gets a user namespace around it. Run the workspace checks as one.
TEST_F(SandboxedTerminal, ConfinesAnUnprivilegedUserToo) {
  // This test only makes sense as root. It hands the whole temporary tree to uid and gid 65534 so
  // that the dropped-privilege child can write under ws_.
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the other cases run as this user";
  constexpr unsigned kNobody = 65534;
  // lchown changes links themselves rather than following them out of the tree.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
    ::lchown(entry.path().c_str(), kNobody, kNobody);
  }
  ::chown(tmp_.path().c_str(), kNobody, kNobody);

  // The ids are dropped in a forked child so that the test process keeps root; the results travel
  // back as a JSON array through inChild's pipe.
  std::string out = inChild([&] {
    // setgroups and setresgid must come before setresuid, since after the uid drop the process may
    // no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return std::string("could not become nobody");
    }
    // Changing ids made this process non-dumpable, which a user's own
    // process is not: its /proc files would stay root's.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    TerminalTool t = tool(SandboxMode::workspace, false);
    ordered_json all = ordered_json::array();
    all.push_back(t.sandboxSupport().namespaceFlags);
    all.push_back(run(t, "id -u; echo in > inside.txt && cat inside.txt", ws_.string()));
    all.push_back(run(t, "echo x > .git/hooks/pre-commit", ws_.string()));
    all.push_back(run(t, "touch " + (outside_ / "planted.txt").string(), ws_.string()));
    return all.dump();
  });
  ordered_json all = ordered_json::parse(out, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == 4) << out;
  // namespaceFlags of 0 means the probe found no namespace this user can make, so there is nothing
  // to check.
  if (all[0] == 0) GTEST_SKIP() << "no user namespaces for an unprivileged user here";
  // Inside the user namespace the uid still reads 65534, because the map written for it sends each
  // id to itself.
  EXPECT_EQ(all[1]["stdout"], "65534\nin\n") << all[1].dump();
  EXPECT_NE(all[2]["exit_code"], 0) << all[2].dump();
  EXPECT_FALSE(fs::exists(ws_ / ".git/hooks/pre-commit"));
  EXPECT_NE(all[3]["exit_code"], 0) << all[3].dump();
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

// Without Landlock nothing runs: every request is refused, never run bare.
TEST(SandboxUnavailable, RefusesEveryCommandWhenTheKernelHasNoLandlock) {
  support::TempDir tmp("ta-sandbox");
  fs::path marker = tmp.path() / "ran";
  std::string out = inChild([&] {
    // This runs in a forked child so that whatever hideLandlock changes stays out of the test
    // process; if it fails, the child reports "no seccomp" and the array check below fails.
    if (!support::hideLandlock()) return std::string("no seccomp");
    ordered_json all = ordered_json::array();
    for (SandboxMode mode : {SandboxMode::readOnly, SandboxMode::workspace}) {
      TerminalOptions o;
      o.sandbox = {mode, true};
      TerminalTool t(std::move(o));
      all.push_back(describeSandbox(t.sandbox(), t.sandboxSupport()));
      auto r = t.execute("execute", ordered_json{{"command", "touch " + marker.string()}}.dump(), {}, {});
      all.push_back(r ? std::string("ran") : r.error().message);
    }
    // With default options the command is expected to run and print "bare", showing that only
    // sandboxed modes are refused.
    TerminalTool off{TerminalOptions{}};
    auto r = off.execute("execute", ordered_json{{"command", "echo bare"}}.dump(), {}, {});
    all.push_back(r ? (*r)["stdout"].get<std::string>() : r.error().message);
    return all.dump();
  });
  ordered_json all = ordered_json::parse(out, nullptr, false);
  ASSERT_TRUE(all.is_array()) << out;
  const std::string refused = "terminal sandbox unavailable: landlock is not supported by this kernel";
  EXPECT_EQ(all, (ordered_json{
                     "unavailable (landlock is not supported by this kernel); terminal commands will be refused",
                     refused,
                     "unavailable (landlock is not supported by this kernel); terminal commands will be refused",
                     refused,
                     "bare\n",
                 }));
  // The marker's absence shows that neither refused command ran, not even partly.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tunnel::tools
