#pragma once
// Runs the built program as a user would: a child process with its own
// environment and working directory, output captured, bounded in time.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out, err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::string cwd;
  std::string input;
  int timeoutMs = 20000;
  // Run as this user and group (root only), e.g. to meet permission checks.
  std::optional<unsigned> uid;
  // Files the program writes may grow to this many 512-byte blocks; with
  // SIGXFSZ ignored, a write past that fails as it would on a full disk.
  std::optional<unsigned> fileSizeBlocks;
};

RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace cli::e2e
