#pragma once
// Helpers for the keychain tests: scoped environment changes, temporary
// directories and running a program to its end.
#include "support/scoped.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keyring::testing {

using support::ScopedEnv;

// A fresh directory under /tmp, removed with its contents.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("ta-kr") {}
};

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Runs `argv` (looked up on PATH) with `input` on standard input; standard
// error is discarded. Gives up after 60 s.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = {});

bool onPath(const std::string& program);

}  // namespace keyring::testing
