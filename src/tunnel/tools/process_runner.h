#pragma once
// Runs one child process under guard: its own process group, standard input
// empty, standard output and error captured separately, a time limit, and the
// whole group killed on time-out or cancellation.
#include "base/deadline.h"
#include "base/process.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace tunnel::tools {

struct RunRequest {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::string> env;   // NAME=value; nothing else is inherited
  std::string workingDir;         // empty: the program's own
  std::chrono::milliseconds timeout{30000};
  // Confinement applied to the child alone before the exec; nullptr: none.
  const base::ChildSetup* setup = nullptr;
};

enum class RunEnd {
  exited,       // exitStatus holds the status
  signaled,     // ended by a signal we did not send for a time-out
  timedOut,     // the time limit or the caller's deadline passed
  cancelled,    // stop was requested
  startFailed,  // `error` says why
  setupFailed,  // RunRequest::setup refused; `error` says why
};

struct RunOutcome {
  RunEnd end = RunEnd::startFailed;
  int exitStatus = 0;
  std::string stdoutText;
  std::string stderrText;
  std::string error;
  std::chrono::milliseconds duration{0};
};

// Blocks until the child has ended and its output is collected. On time-out
// or stop the group gets SIGTERM, and SIGKILL once the child has exited or
// after 2 s, so no background process of the command survives. When the
// child has exited but another process still holds the output pipes, the
// output is collected for a short grace period, then that group is killed and
// the call returns. Thread-safe: each call has its own process and buffers.
RunOutcome runGuarded(const RunRequest& req, std::stop_token stop, base::Deadline deadline);

}  // namespace tunnel::tools
