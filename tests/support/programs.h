#pragma once
// Running a helper program (gpg, pass) to its end in tests.
#include <string>
#include <vector>

namespace support {

struct ProgramResult {
  int exitCode = -1;
  std::string out;
};

// Runs `argv` (looked up on PATH) with `input` on standard input; standard
// error is discarded. Gives up after 60 s.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = {});

bool onPath(const std::string& program);

}  // namespace support
