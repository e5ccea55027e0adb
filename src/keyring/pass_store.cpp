// The `pass` password store back-end. Entries live under
// "tesmiro-assistant/<key>" in the store. `pass` runs as a child process with
// an argument vector (never through a shell), in its own process group, with
// a time limit after which the group is killed; the child is always reaped.
#include "keyring/backends.h"

#include "base/process.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <string>
#include <vector>

namespace keyring::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// gpg may wait for its agent or a passphrase; a stuck child must not hang the command.
constexpr auto kPassTimeout = 25s;

std::string storeDir() {
  if (const char* dir = std::getenv("PASSWORD_STORE_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fmt::format("{}/.password-store", home ? home : "");
}

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` with `input` (if any) on its standard input and collects both
// outputs, giving up after kPassTimeout.
base::Result<ProcessResult> run(std::vector<std::string> argv, std::optional<std::string> input) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = base::currentEnvironment();
  spec.input = std::move(input);
  base::ProcessResult r = base::runProcess(spec, {}, base::Deadline::after(kPassTimeout));
  switch (r.end) {
    case base::ProcessEnd::startFailed:
      return base::fail(base::Errc::unavailable, fmt::format("run {}: {}", spec.argv[0], r.error));
    case base::ProcessEnd::timedOut:
    case base::ProcessEnd::cancelled:
      return base::fail(base::Errc::timedOut,
                        fmt::format("{} did not finish within {} s", spec.argv[0],
                                    std::chrono::duration_cast<std::chrono::seconds>(kPassTimeout).count()));
    case base::ProcessEnd::exited:
    case base::ProcessEnd::signaled: break;
  }
  return ProcessResult{r.exitStatus, std::move(r.out), std::move(r.err)};
}

// The first non-empty line of what the child wrote on its error output.
std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

class PassBackend final : public Backend {
 public:
  PassBackend(std::string program, std::string dir) : program_(std::move(program)), dir_(std::move(dir)) {}

  std::string name() const override { return "pass"; }

  base::Result<std::string> get(const std::string& key) override {
    if (!exists(key)) return std::unexpected(notFoundError());
    auto r = run({program_, "show", "--", entry(key)}, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) {
      if (!exists(key)) return std::unexpected(notFoundError());
      return failure("show", *r);
    }
    return std::move(r->out);
  }

  base::Status set(const std::string& key, const std::string& value) override {
    // --multiline stores standard input byte for byte, so show returns it unchanged.
    auto r = run({program_, "insert", "--multiline", "--force", "--", entry(key)}, value);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) return failure("insert", *r);
    return {};
  }

  base::Status remove(const std::string& key) override {
    if (!exists(key)) return {};
    auto r = run({program_, "rm", "--force", "--", entry(key)}, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0 && exists(key)) return failure("rm", *r);
    return {};
  }

 private:
  static std::string entry(const std::string& key) { return fmt::format("{}/{}", kServiceName, passEntryName(key)); }

  bool exists(const std::string& key) const {
    struct stat st {};
    return ::stat(fmt::format("{}/{}.gpg", dir_, entry(key)).c_str(), &st) == 0;
  }

  static std::unexpected<base::Error> failure(std::string_view op, const ProcessResult& r) {
    std::string why = firstLine(r.err);
    if (why.empty()) why = r.exitCode < 0 ? "killed by a signal" : fmt::format("exit status {}", r.exitCode);
    return base::fail(base::Errc::unavailable, fmt::format("pass {}: {}", op, why));
  }

  std::string program_;
  std::string dir_;
};

}  // namespace

std::string passEntryName(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("._:@+-").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Backend>> openPass() {
  std::string program = base::findProgram("pass");
  if (program.empty()) return base::fail(base::Errc::unavailable, "pass is not installed");
  std::string dir = storeDir();
  struct stat st {};
  if (::stat((dir + "/.gpg-id").c_str(), &st) != 0) {
    return base::fail(base::Errc::unavailable, fmt::format("the password store {} is not initialised", dir));
  }
  return std::unique_ptr<Backend>(std::make_unique<PassBackend>(std::move(program), std::move(dir)));
}

}  // namespace keyring::detail
