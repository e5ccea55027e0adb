/*
 * Runs a helper program to its end with this process's environment and returns its exit status and
 * standard output; onPath reports whether a program name resolves on PATH.
 */
#include "support/programs.h"

#include "base/process.h"

#include <chrono>

namespace support {

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = base::currentEnvironment();
  spec.input = input;
  spec.stderrTo = base::Output::discard;
  base::ProcessResult r = base::runProcess(spec, {}, base::Deadline::after(std::chrono::seconds(60)));
  return ProgramResult{r.exitStatus, std::move(r.out)};
}

bool onPath(const std::string& program) { return !base::findProgram(program).empty(); }

}  // namespace support
