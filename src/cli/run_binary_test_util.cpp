/*
 * Builds the child's command line as optional wrappers followed by the program and its arguments.
 * It then runs the child with the inherited environment plus overrides, bounded by a deadline.
 * With uid the order is setpriv, then the limiting shell, then the program, so the size limit is
 * set after the user is dropped.
 */
#include "cli/run_binary_test_util.h"

#include "base/process.h"

#include <fmt/format.h>

#include <chrono>

namespace cli::e2e {

RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options) {
  base::ProcessSpec spec;
  if (options.uid) {
    // setpriv drops to the user and group before it runs the program.
    spec.argv = {"setpriv", fmt::format("--reuid={}", *options.uid), fmt::format("--regid={}", *options.uid),
                 "--clear-groups"};
  }
  if (options.fileSizeBlocks) {
    // The script's $0 is "sh" and $1 is the block count; shift leaves the program and its
    // arguments for exec, which keeps the ignored SIGXFSZ and the limit.
    spec.argv.insert(spec.argv.end(), {"sh", "-c", "trap '' XFSZ && ulimit -f \"$1\" && shift && exec \"$@\"", "sh",
                                       std::to_string(*options.fileSizeBlocks)});
  }
  spec.argv.push_back(TA_BINARY);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::currentEnvironment();
  for (const auto& [name, value] : options.env) base::setVariable(spec.env, name, value);
  spec.workingDir = options.cwd;
  spec.input = options.input;
  base::ProcessResult r =
      base::runProcess(spec, {}, base::Deadline::after(std::chrono::milliseconds(options.timeoutMs)));
  RunResult result;
  // Any end other than a normal exit, such as a kill at the deadline, becomes -1.
  result.status = r.end == base::ProcessEnd::exited ? r.exitStatus : -1;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

}  // namespace cli::e2e
