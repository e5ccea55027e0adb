/*
 * Turns a RunRequest into a base::ProcessSpec, runs it through base::runProcess, and maps the base
 * result back to a RunOutcome. Output, status and duration are moved across unchanged; only the
 * end kind and error text are translated.
 */
#include "tunnel/tools/process_runner.h"

#include "base/process.h"

#include <fmt/format.h>

namespace tunnel::tools {
namespace {

// Once the shell has ended, output still arriving from its other processes
// is collected this long before they are killed.
constexpr std::chrono::milliseconds kDrainGrace{250};

}  // namespace

RunOutcome runGuarded(const RunRequest& req, std::stop_token stop, base::Deadline deadline) {
  base::ProcessSpec spec;
  spec.argv.reserve(req.args.size() + 1);
  spec.argv.push_back(req.program);
  spec.argv.insert(spec.argv.end(), req.args.begin(), req.args.end());
  spec.env = req.env;
  spec.workingDir = req.workingDir;
  spec.drainGrace = kDrainGrace;
  spec.childSetup = req.setup;
  // The effective limit is whichever comes first of the caller's deadline and the request's own
  // timeout. For example, a 30 s timeout with a deadline 200 ms away stops at 200 ms, and that is
  // reported as timedOut.
  base::ProcessResult r =
      base::runProcess(spec, std::move(stop), base::Deadline::earliest(deadline, base::Deadline::after(req.timeout)));

  RunOutcome out;
  out.exitStatus = r.exitStatus;
  out.stdoutText = std::move(r.out);
  out.stderrText = std::move(r.err);
  out.duration = r.duration;
  switch (r.end) {
    case base::ProcessEnd::exited: out.end = RunEnd::exited; break;
    case base::ProcessEnd::signaled: out.end = RunEnd::signaled; break;
    case base::ProcessEnd::timedOut: out.end = RunEnd::timedOut; break;
    case base::ProcessEnd::cancelled: out.end = RunEnd::cancelled; break;
    case base::ProcessEnd::startFailed:
      // A refused ChildSetup keeps its error text as is. Any other start failure is prefixed with
      // "fork/exec <program>: " so the message names what could not be run.
      if (r.setupFailed) {
        out.end = RunEnd::setupFailed;
        out.error = std::move(r.error);
        break;
      }
      out.end = RunEnd::startFailed;
      out.error = fmt::format("fork/exec {}: {}", req.program, r.error);
      break;
  }
  return out;
}

}  // namespace tunnel::tools
