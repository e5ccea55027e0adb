#include "tunnel/tools/terminal_tool.h"

#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"
#include "tunnel/tools/command_check.h"
#include "tunnel/tools/expand_path.h"
#include "tunnel/tools/process_runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tunnel::tools {

using nlohmann::ordered_json;

namespace {

constexpr long long kDefaultTimeoutSeconds = 30;
constexpr long long kMaxTimeoutSeconds = 300;

constexpr std::string_view kExecuteSchema =
    R"json({"type":"object","properties":{)json"
    R"json("command":{"type":"string","description":"The shell command to execute"},)json"
    R"json("project":{"type":"string","description":"Project name to use as the working directory (from configured projects)"},)json"
    R"json("working_directory":{"type":"string","description":"Optional working directory for the command (overrides project)"},)json"
    R"json("timeout_seconds":{"type":"integer","description":"Optional timeout in seconds (default 30, max 300)"}},)json"
    R"json("required":["command"]})json";

struct ExecuteParams {
  std::string command;
  std::string project;
  std::string workingDirectory;
  long long timeoutSeconds = 0;
};

base::Result<ExecuteParams> decodeParams(std::string_view input) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(input);
  } catch (const ordered_json::exception& e) {
    std::string what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return base::fail(base::Errc::invalidInput, fmt::format("invalid input: {}", what));
  }
  ExecuteParams p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("invalid input: expected an object, got {}", doc.type_name()));
  }
  auto text = [&](const char* key, std::string& dest) -> base::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return base::fail(base::Errc::invalidInput,
                        fmt::format("invalid input: {} must be a string, got {}", key, it->type_name()));
    }
    dest = it->get<std::string>();
    return {};
  };
  if (auto s = text("command", p.command); !s) return std::unexpected(s.error());
  if (auto s = text("project", p.project); !s) return std::unexpected(s.error());
  if (auto s = text("working_directory", p.workingDirectory); !s) return std::unexpected(s.error());
  if (auto it = doc.find("timeout_seconds"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      p.timeoutSeconds = it->get<long long>();
    } else if (it->is_number_unsigned()) {
      p.timeoutSeconds = kMaxTimeoutSeconds;  // beyond any signed value: capped anyway
    } else {
      return base::fail(base::Errc::invalidInput,
                        fmt::format("invalid input: timeout_seconds must be an integer, got {}",
                                    it->is_number() ? "a fraction" : it->type_name()));
    }
  }
  return p;
}

// Output as valid UTF-8: bytes that are not are replaced by U+FFFD, as the
// result travels as JSON text.
std::string validUtf8(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = base::decodeUtf8(text);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, d.length));
    text.remove_prefix(d.length);
  }
  return out;
}

// `path` made absolute with symbolic links resolved as far as it exists.
std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canon.string();
}

// Whether `dir` is `place` or one of the directories above it.
bool holds(std::string_view dir, std::string_view place) {
  if (dir == "/") return true;
  return place == dir || (place.starts_with(dir) && place[dir.size()] == '/');
}

bool isPosixFamilyShell(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  static constexpr std::string_view kShells[] = {"sh",   "bash",  "dash", "zsh",  "ksh",  "ksh93", "mksh",
                                                 "lksh", "pdksh", "ash",  "yash", "posh", "rbash"};
  return std::find(std::begin(kShells), std::end(kShells), base) != std::end(kShells);
}

}  // namespace

std::vector<std::string> buildCommandEnv(const std::vector<std::string>& passthrough) {
  std::vector<std::string> env;
  std::vector<std::string_view> seen;
  for (const std::string& name : passthrough) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    if (isSensitiveEnv(name)) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    const char* value = std::getenv(name.c_str());
    if (!value || !*value) continue;
    seen.push_back(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

std::chrono::seconds terminalTimeout(long long requestedSeconds) {
  if (requestedSeconds <= 0) return std::chrono::seconds(kDefaultTimeoutSeconds);
  return std::chrono::seconds(std::min(requestedSeconds, kMaxTimeoutSeconds));
}

std::string commandShell() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell || !isPosixFamilyShell(shell)) return "/bin/sh";
  return shell;
}

TerminalTool::TerminalTool(TerminalOptions options)
    : allowedCommands_(std::move(options.allowedCommands)),
      deniedCommands_(kDefaultDeniedCommands),
      passthroughEnv_(kDefaultPassthroughEnv),
      loadProjects_(std::move(options.loadProjects)),
      sandbox_(options.sandbox),
      sandboxSupport_(probeSandbox(options.sandbox)) {
  deniedCommands_.insert(deniedCommands_.end(), options.denyCommands.begin(), options.denyCommands.end());
  passthroughEnv_.insert(passthroughEnv_.end(), options.passthroughEnv.begin(), options.passthroughEnv.end());
  for (const std::string& place : options.keepReadOnly) {
    if (!place.empty()) keepReadOnly_.push_back(canonicalPath(place));
  }
}

base::Result<std::vector<std::string>> TerminalTool::writableDirs(const std::string& workingDir) const {
  std::vector<std::string> dirs;
  if (sandbox_.mode != SandboxMode::workspace) return dirs;
  std::vector<std::string> candidates;
  if (!workingDir.empty()) candidates.push_back(workingDir);
  if (loadProjects_) {
    auto projects = loadProjects_();
    if (!projects) return base::wrapped(projects.error(), "failed to load config");
    for (const ProjectDir& p : *projects) {
      if (auto root = expandPath(p.path)) candidates.push_back(*root);
    }
  }
  for (const std::string& c : candidates) {
    std::string dir = canonicalPath(c);
    bool guarded = std::any_of(keepReadOnly_.begin(), keepReadOnly_.end(),
                               [&](const std::string& place) { return holds(dir, place); });
    if (!guarded && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

std::shared_ptr<TerminalTool> newTerminalTool(TerminalOptions options) {
  return std::make_shared<TerminalTool>(std::move(options));
}

std::string TerminalTool::name() const { return "terminal"; }

std::string TerminalTool::description() const { return "Execute shell commands on the local machine"; }

std::vector<Action> TerminalTool::actions() const {
  Action a;
  a.name = "execute";
  a.description = "Execute a shell command";
  a.inputSchema = std::string(kExecuteSchema);
  a.annotations = cliservice::ToolAnnotations{false, true, false, true};
  return {a};
}

base::Result<ordered_json> TerminalTool::execute(std::string_view action, std::string_view input, std::stop_token stop,
                                                 base::Deadline deadline) const {
  if (action != "execute") {
    return base::fail(base::Errc::invalidInput, fmt::format("unknown action: {}", action));
  }
  auto params = decodeParams(input);
  if (!params) return std::unexpected(params.error());
  // The shell runs exactly the text that is checked: white space at the ends
  // (a vertical tab after a here-document's end, say) would otherwise change
  // what the shell reads from what the check saw.
  const std::string command(trimUnicodeSpace(params->command));
  if (command.empty()) return base::fail(base::Errc::invalidInput, "command is required");

  if (auto ok = validateCommand(command, allowedCommands_, deniedCommands_); !ok) {
    return std::unexpected(ok.error());
  }

  std::string dir;
  if (!params->workingDirectory.empty()) {
    dir = params->workingDirectory;
  } else if (!params->project.empty()) {
    if (!loadProjects_) return base::fail(base::Errc::unavailable, "project support is not configured");
    auto projects = loadProjects_();
    if (!projects) return base::wrapped(projects.error(), "failed to load config");
    auto it = std::find_if(projects->begin(), projects->end(),
                           [&](const ProjectDir& p) { return p.name == params->project; });
    if (it == projects->end()) {
      return base::fail(base::Errc::notFound, fmt::format("project {} not found", base::quote(params->project)));
    }
    auto root = expandPath(it->path);
    if (!root) return base::wrapped(root.error(), fmt::format("invalid project path for {}", it->name));
    dir = *root;
  }

  std::string workingDir;
  if (!dir.empty()) {
    auto expanded = expandPath(dir);
    if (!expanded) return base::wrapped(expanded.error(), "failed to expand working directory path");
    struct stat st {};
    if (::stat(expanded->c_str(), &st) != 0) {
      return base::fail(base::Errc::notFound, fmt::format("working directory does not exist: stat {}: {}", *expanded,
                                                          base::errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::fail(base::Errc::invalidInput, fmt::format("working directory is not a directory: {}", dir));
    }
    workingDir = *expanded;
  }

  std::unique_ptr<CommandSandbox> box;
  if (sandbox_.mode != SandboxMode::off) {
    if (!sandboxSupport_.unavailable.empty()) {
      return base::fail(base::Errc::unavailable,
                        fmt::format("terminal sandbox unavailable: {}", sandboxSupport_.unavailable));
    }
    auto writable = writableDirs(workingDir);
    if (!writable) return std::unexpected(writable.error());
    auto prepared = CommandSandbox::prepare(sandbox_, sandboxSupport_, *writable);
    if (!prepared) return base::wrapped(prepared.error(), "terminal sandbox unavailable");
    box = std::move(*prepared);
  }

  RunRequest req;
  req.program = commandShell();
  req.args = {"-c", command};
  req.env = buildCommandEnv(passthroughEnv_);
  if (box) base::setVariable(req.env, "TMPDIR", box->tempDir());
  req.workingDir = workingDir;
  req.timeout = terminalTimeout(params->timeoutSeconds);
  req.setup = box.get();
  RunOutcome run = runGuarded(req, std::move(stop), deadline);
  if (run.end == RunEnd::setupFailed) {
    return base::fail(base::Errc::unavailable, fmt::format("terminal sandbox unavailable: {}", run.error));
  }

  int exitCode = -1;
  std::string error;
  switch (run.end) {
    case RunEnd::exited: exitCode = run.exitStatus; break;
    case RunEnd::timedOut: error = "command timed out"; break;
    case RunEnd::signaled:
    case RunEnd::cancelled: break;
    case RunEnd::startFailed:
    case RunEnd::setupFailed: error = run.error; break;
  }

  ordered_json result = ordered_json::object();
  result["stdout"] = validUtf8(run.stdoutText);
  result["stderr"] = validUtf8(run.stderrText);
  result["exit_code"] = exitCode;
  result["duration_ms"] = static_cast<long long>(run.duration.count());
  result["command"] = command;
  if (!workingDir.empty()) result["working_dir"] = workingDir;
  if (!error.empty()) result["error"] = validUtf8(error);
  return result;
}

}  // namespace tunnel::tools
