/*
 * Exercises runProcess, the environment helpers and launchDetached by running small /bin/sh
 * scripts and checking the ProcessResult each run returns: how it ended, the exit status, captured
 * stdout and stderr, the start error text and the truncation and setup flags. Most tests build
 * their ProcessSpec through sh and bound the run with a Deadline, so a hung child fails the test
 * instead of blocking it. NoNewPrivs and Refuses are ChildSetup hooks that run in the child. One
 * test replays a table of specs with and without such a hook and requires the same results from
 * both.
 */
#include "base/process.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs `script` through /bin/sh -c with an environment holding only PATH, so results do not depend
// on the caller's variables; callers still change any field of the returned spec before running
// it.
ProcessSpec sh(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin"};
  return spec;
}

// Reads the whole file in binary mode so no bytes are translated; a file that cannot be opened
// reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RunProcess, WritesInputAndReadsOutputBothLargerThanAPipe) {
  // 3,000,000 bytes is far above a pipe's buffer, so the run can only complete if stdin is fed
  // while stdout is drained at the same time.
  std::string input(3'000'000, 'x');
  input += "end";
  ProcessSpec spec = sh("cat; echo done >&2");
  spec.input = input;
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  EXPECT_EQ(r.end, ProcessEnd::exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, input);
  // "done" reaches stderr only after cat has seen end of input, so it also shows that stdin was
  // closed after the last byte.
  EXPECT_EQ(r.err, "done\n");
}

TEST(RunProcess, AChildThatIgnoresItsInputEndsNormally) {
  // Writing to a reader that has gone must not raise SIGPIPE in this process.
  ProcessSpec spec = sh("exit 4");
  // A million bytes cannot fit in the pipe, so the writer is still writing when sh exits without
  // reading any of them.
  spec.input = std::string(1'000'000, 'x');
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  EXPECT_EQ(r.end, ProcessEnd::exited);
  // The child's own status, 4, must come through rather than a failed write ending the run.
  EXPECT_EQ(r.exitStatus, 4);
}

TEST(RunProcess, EmptyInputAndNoInputBothReadAsEndOfFile) {
  // Runs twice, once with no input set and once with an empty string; `read` must see end of file
  // in both, so neither form may leave stdin open.
  for (std::optional<std::string> input : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ProcessSpec spec = sh("if read x; then echo got; else echo eof; fi");
    spec.input = input;
    // Default stop token and default Deadline: the script ends by itself once stdin reports end of
    // file.
    EXPECT_EQ(runProcess(spec, {}, {}).out, "eof\n");
  }
}

TEST(RunProcess, RoutesTheOutputStreams) {
  struct Case {
    const char* name;
    Output stdoutTo, stderrTo;
    const char* out;
    const char* err;
  };
  // Each row gives the routing and the texts expected from "a" on stdout, "b" on stderr, "c" on
  // stdout; with merge, b lands between a and c in out, so both streams share one destination in
  // write order.
  const Case cases[] = {
      {"separate", Output::capture, Output::capture, "a\nc\n", "b\n"},
      {"merged in order", Output::capture, Output::merge, "a\nb\nc\n", ""},
      {"stderr discarded", Output::capture, Output::discard, "a\nc\n", ""},
      {"stdout discarded", Output::discard, Output::capture, "", "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = sh("echo a; echo b >&2; echo c");
    spec.stdoutTo = c.stdoutTo;
    spec.stderrTo = c.stderrTo;
    ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
    EXPECT_EQ(r.end, ProcessEnd::exited);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunProcess, InheritedOutputGoesToThisProcessesDescriptors) {
  support::TempDir dir("ta-proc");
  std::string file = (dir.path() / "out").string();
  // Descriptor 1 of this process is pointed at a file so inherited output can be read back; the
  // saved copy is restored straight after the run, before any EXPECT, so gtest's own output goes
  // back to the real stdout.
  int saved = ::dup(1);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  ProcessSpec spec = sh("echo to-terminal; echo err >&2");
  spec.stdoutTo = Output::inherit;
  // Merge with an inherited stdout sends stderr to the same inherited descriptor, hence both lines
  // in the file and nothing in r.out.
  spec.stderrTo = Output::merge;
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(r.end, ProcessEnd::exited);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(file), "to-terminal\nerr\n");
}

TEST(RunProcess, CaptureLimitKeepsTheStartAndLetsTheChildFinish) {
  // 500,000 bytes of 'a', then "tail": with a 1000-byte limit only the first 1000 bytes are kept,
  // but the pipe must still be drained to the end so the child can finish and exit normally.
  ProcessSpec spec = sh("head -c 500000 /dev/zero | tr '\\0' a; echo tail; echo e >&2");
  spec.captureLimit = 1000;
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  EXPECT_EQ(r.end, ProcessEnd::exited);
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err, "e\n");
  // Stderr's two bytes stay under the limit, so the truncation flag is kept per stream.
  EXPECT_FALSE(r.errTruncated);
}

TEST(RunProcess, StopEndsAPassThroughChildWithoutDeadline) {
  std::stop_source source;
  // The jthread joins when it goes out of scope, so the canceller has finished before the test
  // returns; it requests stop after 100 ms.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  // The shell ignores SIGTERM and an ignored signal stays ignored across exec, so sleep survives
  // the polite signal and the run can only end by escalating after termGrace.
  ProcessSpec spec = sh("trap '' TERM; exec sleep 9751");
  spec.stdoutTo = Output::inherit;
  spec.stderrTo = Output::inherit;
  spec.termGrace = 100ms;
  // No deadline is given, so only the stop token can end the run; the 10 s bound on duration shows
  // the escalation happened.
  ProcessResult r = runProcess(spec, source.get_token(), {});
  EXPECT_EQ(r.end, ProcessEnd::cancelled);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_LT(r.duration, 10s);
}

TEST(RunProcess, FindsTheProgramOnPathAndReportsAMissingOne) {
  ProcessSpec spec;
  // No shell is involved: each argv entry reaches printf unchanged, so "$(not run)" is not
  // expanded and the format repeats per argument, giving "one arg; $(not run)|two|". "printf" has
  // no slash, so it is found by a PATH search.
  spec.argv = {"printf", "%s|", "one arg; $(not run)", "two"};
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  EXPECT_EQ(r.end, ProcessEnd::exited);
  EXPECT_EQ(r.out, "one arg; $(not run)|two|");

  spec.argv = {"ta-no-such-program-7731"};
  r = runProcess(spec, {}, Deadline::after(30s));
  EXPECT_EQ(r.end, ProcessEnd::startFailed);
  // A program that cannot be found ends as startFailed with the lower-case system error text, not
  // as an exit status.
  EXPECT_EQ(r.error, "no such file or directory");
}

TEST(Environment, SetVariableReplacesAddsAndRemoves) {
  // Names must match exactly up to '=', so setting A leaves "AB=2" alone; the replaced A moves to
  // the end, nullopt removes B, and an empty value still adds "C=". Traced: A,AB,B → AB,B,A=x=y →
  // AB,A=x=y → AB,A=x=y,C=.
  std::vector<std::string> env = {"A=1", "AB=2", "B=3"};
  setVariable(env, "A", "x=y");
  setVariable(env, "B", std::nullopt);
  setVariable(env, "C", "");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x=y", "C="}));

  // ScopedEnv sets the variable in this process only for this scope, so currentEnvironment must
  // read the live environment at call time.
  support::ScopedEnv marker("TA_PROCESS_TEST_MARKER", "here");
  std::vector<std::string> own = currentEnvironment();
  EXPECT_NE(std::find(own.begin(), own.end(), "TA_PROCESS_TEST_MARKER=here"), own.end());
}

TEST(LaunchDetached, StartsTheProgramWithOneArgumentAndLeavesNoChild) {
  support::TempDir dir("ta-proc");
  std::string file = (dir.path() / "seen").string();
  ProcessSpec spec;
  // Writes its one argument, then its parent and session ids, as xdg-open would get a URL.
  spec.argv = {
      "/bin/sh",
      "-c",
      "printf '%s\\n' \"$1\" \"$PPID\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$$\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"",
      "sh",
      "https://h/?a=1&b=$(x);y",
      file};
  spec.env = {"PATH=/usr/bin:/bin"};
  // launchDetached returns once the program is launched, not when it finishes, hence the polling
  // below.
  ASSERT_TRUE(launchDetached(spec).has_value());

  // Polls for up to 10 s; the script writes a .tmp file and renames it, so once the name exists
  // its contents are complete.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (::access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::istringstream seen(slurp(file));
  std::string url, parent, session, self;
  std::getline(seen, url);
  std::getline(seen, parent);
  std::getline(seen, session);
  std::getline(seen, self);
  EXPECT_EQ(url, "https://h/?a=1&b=$(x);y");
  // Had the program been our child, its parent id would be this process's pid.
  EXPECT_NE(parent, std::to_string(::getpid())) << "not a child of ours";
  // Field 6 of /proc/<pid>/stat is the session id, which equals the pid only for a process leading
  // its own session.
  EXPECT_EQ(session, self) << "a session of its own";
  // Nothing left to reap: the middle process was reaped at once.
  errno = 0;
  // waitpid with -1 fails with ECHILD only when this process has no children at all, zombies
  // included.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LaunchDetached, ReportsAProgramThatCannotStart) {
  ProcessSpec spec;
  spec.argv = {"ta-no-such-program-7731", "https://h/"};
  auto missing = launchDetached(spec);
  ASSERT_FALSE(missing.has_value());
  // Unlike runProcess's error text, launchDetached's message starts with the program name.
  EXPECT_EQ(missing.error().message, "ta-no-such-program-7731: no such file or directory");

  support::TempDir dir("ta-proc");
  std::string plain = (dir.path() / "plain").string();
  // The file is created without an execute bit, so exec fails with EACCES even though it has a
  // shebang line.
  std::ofstream(plain) << "#!/bin/sh\n";
  spec.argv = {plain};
  auto notExecutable = launchDetached(spec);
  ASSERT_FALSE(notExecutable.has_value());
  EXPECT_EQ(notExecutable.error().message, plain + ": permission denied");
}

// Sets no_new_privs, which /proc/<pid>/status shows, so a test can tell
// which process the setup reached.
class NoNewPrivs final : public ChildSetup {
 public:
  // Returns 0 on success, or an errno value with `step` naming what failed; the run reports that
  // as "<step>: <error text>" with setupFailed set.
  int apply(const char*& step) const noexcept override {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      step = "failed to set no_new_privs";
      return errno;
    }
    return 0;
  }
};

// Fails every time with EPERM, so the test can see how a failed setup is reported.
class Refuses final : public ChildSetup {
 public:
  int apply(const char*& step) const noexcept override {
    step = "failed to confine the child";
    return EPERM;
  }
};

// Returns what follows "NoNewPrivs:" up to the line end, e.g. "\t1"; 11 is the length of that
// label, and an absent field gives an empty string.
std::string noNewPrivsOf(const std::string& status) {
  auto at = status.find("NoNewPrivs:");
  return at == std::string::npos ? "" : status.substr(at + 11, status.find('\n', at) - at - 11);
}

TEST(RunProcess, ChildSetupReachesTheChildOnly) {
  NoNewPrivs setup;
  ProcessSpec spec = sh("cat /proc/self/status");
  spec.childSetup = &setup;
  ProcessResult r = runProcess(spec, {}, Deadline::after(30s));
  ASSERT_EQ(r.end, ProcessEnd::exited) << r.error;
  EXPECT_EQ(noNewPrivsOf(r.out), "\t1");
  // This process still shows 0, so the setup ran only in the child and not before the fork.
  EXPECT_EQ(noNewPrivsOf(slurp("/proc/self/status")), "\t0");

  Refuses refuses;
  spec = sh("echo ran");
  spec.childSetup = &refuses;
  r = runProcess(spec, {}, Deadline::after(30s));
  // A refusing setup stops the program from running at all: startFailed, no output, and the step
  // plus the errno text as the error.
  EXPECT_EQ(r.end, ProcessEnd::startFailed);
  EXPECT_TRUE(r.setupFailed);
  EXPECT_EQ(r.error, "failed to confine the child: operation not permitted");
  EXPECT_EQ(r.out, "");
}

// With a child setup the child is started by hand instead of posix_spawn;
// everything else about the run must stay the same.
TEST(RunProcess, ChildSetupKeepsEverythingElseOfTheRun) {
  support::TempDir dir("ta-proc");
  struct Case {
    const char* name;
    ProcessSpec spec;
  };
  // Builds a spec from a script and a change applied to it, so each row states only what differs
  // from the default.
  auto make = [](std::string script, auto&& change) {
    ProcessSpec spec = sh(std::move(script));
    change(spec);
    return spec;
  };
  auto same = [](ProcessSpec&) {};
  const Case cases[] = {
      {"output streams", make("echo a; echo b >&2; exit 3", same)},
      {"merged", make("echo a; echo b >&2; echo c", [](ProcessSpec& s) { s.stderrTo = Output::merge; })},
      {"discarded", make("echo a; echo b >&2", [](ProcessSpec& s) { s.stdoutTo = s.stderrTo = Output::discard; })},
      {"input", make("cat; echo", [](ProcessSpec& s) { s.input = "in"; })},
      {"no input", make("cat; echo end", same)},
      {"environment", make("env | sort",
                           [](ProcessSpec& s) {
                             // Listed out of order; sort makes the comparison independent of the
                             // order in which env prints them.
                             s.env = {"B=2", "A=1"};
                           })},
      {"directory", make("pwd", [&](ProcessSpec& s) { s.workingDir = dir.path().string(); })},
      {"own group, no signal mask",
       make("read -r pid comm state ppid pgrp rest </proc/self/stat; [ $pid = $pgrp ] && echo own; "
            "grep SigBlk /proc/self/status",
            same)},
      {"no descriptor beyond 2", make("ls /proc/self/fd | wc -l", same)},
      {"missing directory", make("pwd", [](ProcessSpec& s) { s.workingDir = "/nonexistent-ta-dir"; })},
      {"missing program", make("", [](ProcessSpec& s) { s.argv = {"ta-no-such-program-7731"}; })},
      {"killed by a signal", make("kill -9 $$", same)},
  };
  // One NoNewPrivs instance serves every row; apply is const, so it carries nothing from one run
  // to the next.
  NoNewPrivs setup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row runs twice, as given and with the setup added; every compared field must match, and
    // setupFailed must stay false.
    ProcessResult plain = runProcess(c.spec, {}, Deadline::after(30s));
    ProcessSpec withSetup = c.spec;
    withSetup.childSetup = &setup;
    ProcessResult forked = runProcess(withSetup, {}, Deadline::after(30s));
    EXPECT_EQ(forked.end, plain.end);
    EXPECT_EQ(forked.exitStatus, plain.exitStatus);
    EXPECT_EQ(forked.out, plain.out);
    EXPECT_EQ(forked.err, plain.err);
    EXPECT_EQ(forked.error, plain.error);
    EXPECT_FALSE(forked.setupFailed);
  }
}

TEST(RunProcess, ChildSetupTimeOutKillsTheWholeGroup) {
  NoNewPrivs setup;
  // sh backgrounds a sleep and waits for it, so at the 500 ms deadline two processes are running
  // and killing only sh would leave the sleep behind.
  ProcessSpec spec = sh("sleep 9761 & echo started; wait");
  spec.childSetup = &setup;
  spec.termGrace = 200ms;
  ProcessResult r = runProcess(spec, {}, Deadline::after(500ms));
  EXPECT_EQ(r.end, ProcessEnd::timedOut);
  EXPECT_EQ(r.out, "started\n");
  // Killed processes may take a moment to go; wait up to 5 s.
  ProcessSpec check =
      sh("for i in $(seq 50); do pgrep -f 'sleep 976[1]' >/dev/null || exit 0; sleep 0.1; done; exit 1");
  // The pattern "sleep 976[1]" matches the sleep's command line but not this checking shell's,
  // which contains the brackets literally; exit 0 means the process was gone within 50 checks 0.1
  // s apart.
  EXPECT_EQ(runProcess(check, {}, Deadline::after(30s)).exitStatus, 0);
}

}  // namespace
}  // namespace base
