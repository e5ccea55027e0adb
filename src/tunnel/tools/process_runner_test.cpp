/*
 * Tests runGuarded end to end, mostly through /bin/sh command lines. Each test checks the end kind
 * and captured streams, or that a uniquely numbered sleep is gone afterwards, which shows its
 * whole process group was killed. The sleep arguments (9741 to 9748) differ per test so
 * support::waitUntilNoProcess can find each one by its command text.
 */
#include "tunnel/tools/process_runner.h"

#include "support/processes.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>

namespace tunnel::tools {
namespace {

using namespace std::chrono_literals;

// Runs the line through "/bin/sh -c" with PATH as the only environment variable, since the child
// inherits nothing else.
RunOutcome runSh(std::string line, std::chrono::milliseconds timeout = 30s, std::stop_token stop = {},
                 base::Deadline deadline = {}) {
  RunRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", std::move(line)};
  req.env = {"PATH=/usr/bin:/bin"};
  req.timeout = timeout;
  return runGuarded(req, std::move(stop), deadline);
}

TEST(RunGuarded, CapturesStreamsSeparatelyWithExitStatus) {
  RunOutcome r = runSh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.end, RunEnd::exited);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_TRUE(r.error.empty());
}

TEST(RunGuarded, StandardInputIsEmpty) {
  RunOutcome r = runSh("if read x; then echo got; else echo eof; fi");
  EXPECT_EQ(r.stdoutText, "eof\n");
}

TEST(RunGuarded, CapturesLargeOutputCompletely) {
  // Three million bytes on standard output and 200,000 on standard error are far more than a pipe
  // holds at once, so the runner must keep reading while the child is still writing.
  RunOutcome r = runSh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.end, RunEnd::exited);
  EXPECT_EQ(r.stdoutText, std::string(3000000, 'a'));
  EXPECT_EQ(r.stderrText, std::string(200000, 'b'));
}

TEST(RunGuarded, GivesTheChildOnlyTheEnvironmentItIsHanded) {
  // The variable set here in the test process must not appear in the child's output, which lists
  // only A and B.
  support::ScopedEnv parentOnly("H8_PARENT_ONLY", "leak");
  RunRequest req;
  req.program = "/usr/bin/env";
  req.env = {"A=1", "B=two words"};
  RunOutcome r = runGuarded(req, {}, {});
  EXPECT_EQ(r.stdoutText, "A=1\nB=two words\n");
}

TEST(RunGuarded, HandsOnNoOtherDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 0);
  // The descriptor is still open while the child runs, so it would show up in the listing if it
  // were handed on.
  RunOutcome r = runSh("ls /proc/self/fd");
  ::close(fd);
  EXPECT_EQ(r.stdoutText, "0\n1\n2\n3\n");  // 3: the directory ls is reading
}

TEST(RunGuarded, RunsInTheWorkingDirectory) {
  RunRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "pwd"};
  req.workingDir = "/usr/share";
  EXPECT_EQ(runGuarded(req, {}, {}).stdoutText, "/usr/share\n");
}

TEST(RunGuarded, TimeOutKillsTheWholeGroupAndKeepsOutputSoFar) {
  // One sleep runs in the background and one in the foreground. Both must be gone, so the kill has
  // to reach the whole group and not just the shell.
  RunOutcome r = runSh("echo before; sleep 9741 & sleep 9742", 300ms);
  EXPECT_EQ(r.end, RunEnd::timedOut);
  EXPECT_EQ(r.stdoutText, "before\n");
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9741", 5s));
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9742", 5s));
}

TEST(RunGuarded, CallersDeadlineCountsAsTimeOut) {
  // The request allows 30 s, but the caller's 200 ms deadline is earlier and decides the outcome.
  RunOutcome r = runSh("sleep 9746", 30s, {}, base::Deadline::after(200ms));
  EXPECT_EQ(r.end, RunEnd::timedOut);
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9746", 5s));
}

TEST(RunGuarded, CommandsIgnoringTerminationAreKilledToo) {
  // The shell ignores SIGTERM, so the run only ends once the escalation to SIGKILL happens.
  RunOutcome r = runSh("trap '' TERM; echo armed; sleep 9745", 200ms);
  EXPECT_EQ(r.end, RunEnd::timedOut);
  EXPECT_EQ(r.stdoutText, "armed\n");
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9745", 5s));
}

TEST(RunGuarded, ReturnsWhenTheShellExitsThoughAGrandchildHoldsThePipes) {
  // The backgrounded sleep keeps the output pipes open after the shell exits. The call must return
  // after the short grace period, well before 60 s, and the sleep must then be killed.
  RunOutcome r = runSh("(sleep 9743 &); echo done", 60s);
  EXPECT_EQ(r.end, RunEnd::exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutText, "done\n");
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9743", 5s));
}

TEST(RunGuarded, ShellKilledBySignal) {
  RunOutcome r = runSh("kill -9 $$");
  EXPECT_EQ(r.end, RunEnd::signaled);
  EXPECT_EQ(r.exitStatus, -1);
}

TEST(RunGuarded, CancellationKillsTheGroup) {
  std::stop_source source;
  // Stop is requested before the call, so the run is cancelled at once.
  source.request_stop();
  RunOutcome r = runSh("sleep 9744", 60s, source.get_token());
  EXPECT_EQ(r.end, RunEnd::cancelled);
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9744", 5s));
}

TEST(RunGuarded, CancellationFromAnotherThreadWhileRunning) {
  std::stop_source source;
  // The thread is joined when canceller leaves scope at the end of the test.
  std::jthread canceller([&] {
    // Cancel once the command is seen running (bounded wait).
    auto until = std::chrono::steady_clock::now() + 10s;
    while (support::processesMatching("sleep 9748").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    source.request_stop();
  });
  // The duration goes through $n so the shell's own command text never contains "sleep 9748". That
  // way the canceller only sees the real sleep process, which starts after "started" is printed.
  RunOutcome r = runSh("n=9748; echo started; sleep $n", 60s, source.get_token());
  EXPECT_EQ(r.end, RunEnd::cancelled);
  EXPECT_EQ(r.stdoutText, "started\n");
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9748", 5s));
}

TEST(RunGuarded, ReportsAProgramThatCannotStart) {
  RunRequest req;
  req.program = "/nonexistent/shell";
  RunOutcome r = runGuarded(req, {}, {});
  EXPECT_EQ(r.end, RunEnd::startFailed);
  EXPECT_EQ(r.error, "fork/exec /nonexistent/shell: no such file or directory");
}

}  // namespace
}  // namespace tunnel::tools
