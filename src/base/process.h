#pragma once
// Child processes: started from an argument vector (never through a shell),
// with exactly the environment the caller hands over, in a process group of
// their own, with no descriptor of ours beyond 0-2. A run ends when the child
// has exited, when `stop` is requested or when the deadline passes; on the
// latter two the whole group gets SIGTERM, then SIGKILL after a grace period.
// Every child is reaped before the call returns.
//
//   base::ProcessSpec spec;
//   spec.argv = {"systemctl", "--user", "is-active", unit};
//   spec.env = base::currentEnvironment();
//   base::ProcessResult r = base::runProcess(spec, stop, base::Deadline::after(10s));
//   if (r.end == base::ProcessEnd::exited && r.exitStatus == 0) ...
//
// Thread-safe: each call has its own process, pipes and buffers.
#include "base/deadline.h"
#include "base/error.h"
#include "base/text.h"  // errnoText, for the reports of callers that start processes

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Work for the child alone, between fork and exec: confinement that must
// never reach this process (namespaces, no_new_privs, Landlock, seccomp).
// apply() runs after the child's descriptors, process group, signal state and
// working directory are set, just before the exec. The child is a copy of a
// process that may have other threads, so apply() may use async-signal-safe
// calls only: raw system calls, no allocation, no locks. It returns 0, or an
// errno value with `step` pointing at a static text that names what failed.
class ChildSetup {
 public:
  virtual ~ChildSetup() = default;
  virtual int apply(const char*& step) const noexcept = 0;
};

// Where one of the child's output streams goes.
enum class Output {
  capture,  // into ProcessResult::out (stdout) or ::err (stderr)
  merge,    // stderr only: into the same place as stdout, interleaved as written
  inherit,  // this process's own stdout/stderr, e.g. the terminal
  discard,  // /dev/null
};

struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up on this process's PATH.
  std::vector<std::string> argv;
  // NAME=value entries; the child sees these and nothing else
  // (currentEnvironment() for this process's own).
  std::vector<std::string> env;
  std::string workingDir;            // empty: this process's
  std::optional<std::string> input;  // written to the child's stdin; nullopt: /dev/null
  Output stdoutTo = Output::capture;
  Output stderrTo = Output::capture;
  // Captured bytes kept per stream (0: all); later bytes are read and dropped.
  std::size_t captureLimit = 0;
  // After SIGTERM the group gets this long before SIGKILL.
  std::chrono::milliseconds termGrace{2000};
  // Once the child itself has exited, output still arriving from processes it
  // left behind is read this much longer; then what is left of the group is
  // killed and the run returns.
  std::chrono::milliseconds drainGrace{250};
  // Applied in the child before the exec; nullptr: nothing. The object must
  // outlive the call.
  const ChildSetup* childSetup = nullptr;
};

enum class ProcessEnd {
  exited,       // exitStatus holds the status
  signaled,     // ended by a signal this runner did not send
  timedOut,     // the deadline passed
  cancelled,    // stop was requested
  startFailed,  // `error` says why
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::startFailed;
  int exitStatus = -1;        // -1 unless end == exited
  std::string out;            // captured stdout (and stderr with Output::merge)
  std::string err;            // captured stderr
  bool outTruncated = false;  // captureLimit cut `out`
  bool errTruncated = false;
  // startFailed: the cause in lower case, e.g. "no such file or directory";
  // when the child setup failed, "<step>: <cause>".
  std::string error;
  bool setupFailed = false;  // startFailed because ChildSetup::apply() failed
  std::chrono::milliseconds duration{0};
};

// Runs the child to its end as described at the top. With no deadline and a
// stop token that never fires, waits as long as the child runs.
ProcessResult runProcess(const ProcessSpec& spec, std::stop_token stop, Deadline deadline);

// Starts the child and returns at once, without waiting for it (a browser
// opener, say). It runs in a session of its own with stdin, stdout and stderr
// on /dev/null (`input`, the outputs, the limit and the graces are ignored),
// and it is never left as a zombie of this process. Fails when the program
// cannot be started, e.g. "xdg-open: no such file or directory".
Status launchDetached(const ProcessSpec& spec);

// The full path of the executable file `name` on this process's PATH (a name
// with a slash is taken as it is), or empty when there is none.
std::string findProgram(std::string_view name);

// This process's environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

// Sets NAME to `value` in `env`, or removes it when `value` is nullopt.
void setVariable(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value);

}  // namespace base
