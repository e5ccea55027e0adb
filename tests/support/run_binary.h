#pragma once
// Runs the built program as a user would: a child process with its own
// environment and working directory, output captured, bounded in time.
#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

// Changes to this process's environment for the child: nullopt removes a variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The built program under test.
const std::string& binaryPath();

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out, err;
};

struct RunOptions {
  EnvChanges env;
  std::string cwd;
  std::string input;
  int timeoutMs = 20000;
  // Run as this user and group (root only), e.g. to meet permission checks.
  std::optional<unsigned> uid;
  // Files the program writes may grow to this many 512-byte blocks; with
  // SIGXFSZ ignored, a write past that fails as it would on a full disk.
  std::optional<unsigned> fileSizeBlocks;
};

// Runs the program with `args` to its end.
RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options = {});

// The program running in the background with its output collected, so a test
// can wait for a line, send a signal and wait for the exit. Standard input is
// /dev/null. The destructor kills the program if it is still running.
class Background {
 public:
  Background(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& cwd);
  // Another program than the one under test (a helper server, say): argv[0]
  // is its path.
  struct Program {
    std::vector<std::string> argv;
  };
  Background(const Program& program, const EnvChanges& env, const std::filesystem::path& cwd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard output (or error) holds `text`.
  bool waitForOut(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void signal(int sig);
  // The exit status (128 + the signal when killed by one), or -1 when the
  // program did not end within `timeout`.
  int wait(std::chrono::milliseconds timeout);
  std::string out();
  std::string err();

 private:
  void readAll(int outFd, int errFd);
  bool waitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace e2e
