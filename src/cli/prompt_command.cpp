#include "cli/prompt_command.h"

#include "assistant/client.h"
#include "assistant/stream.h"
#include "auth/credentials.h"
#include "base/json_text.h"
#include "cli/console.h"
#include "config/state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace cli {
namespace {

enum class Mode { text, object, events };

struct PromptOptions {
  std::string url, token, instance, contextID, prompt;
  bool wait = true, continueChat = false, json = false, noStream = false;
  long long timeout = 300;
};

struct PromptResult {
  std::string taskID, contextID, status, response, error;
  long long timeout = 0;
};

void printResult(const PromptResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.taskID.empty()) j["taskId"] = r.taskID;
  if (!r.contextID.empty()) j["contextId"] = r.contextID;
  j["status"] = r.status;
  if (!r.response.empty()) j["response"] = r.response;
  if (r.timeout != 0) j["timeout"] = r.timeout;
  if (!r.error.empty()) j["error"] = r.error;
  console::json(j);
}

void printEvent(const assistant::StreamEvent& e) {
  std::string line = base::escapeJsonHtml(assistant::streamEventJSON(e));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reports a failure before the exchange in the form of the mode.
base::Status failEarly(Mode mode, const base::Error& err) {
  switch (mode) {
    case Mode::text: return std::unexpected(err);
    case Mode::object:
      printResult(PromptResult{.taskID = "", .contextID = "", .status = "error", .response = "", .error = err.message});
      return alreadyReported();
    case Mode::events:
      printEvent(assistant::StreamEvent{.type = "error", .error = err.message});
      return alreadyReported();
  }
  return std::unexpected(err);
}

// The conversation to continue: --context, or the last one with --continue.
base::Result<std::string> chosenContext(const PromptOptions& opts) {
  if (opts.continueChat && !opts.contextID.empty())
    return base::fail(base::Errc::invalidInput, "cannot use both --context and --continue flags");
  if (opts.continueChat) return config::getLastContextID();
  return opts.contextID;
}

// Prints how the exchange ended in the mode's form; success only when it
// completed (the failure is then already reported).
base::Status reportOutcome(Mode mode, const assistant::StreamResult& result, int timeout) {
  if (result.completed) {
    if (!result.contextID.empty()) (void)config::saveLastContextID(result.contextID);
    switch (mode) {
      case Mode::text:
        console::success("Completed!");
        print(fmt::format("\n--- Response ---\n\n{}\n\n----------------\n", result.response));
        break;
      case Mode::object: printResult({result.taskID, result.contextID, "completed", result.response, "", 0}); break;
      case Mode::events: break;
    }
    return {};
  }

  if (result.timedOut) {
    switch (mode) {
      case Mode::text:
        console::warning(fmt::format("Request timed out after {}s. Task may still be processing.", timeout));
        if (!result.taskID.empty()) print(fmt::format("Task ID: {}\n", result.taskID));
        break;
      case Mode::object: printResult({result.taskID, result.contextID, "timeout", "", "", timeout}); break;
      case Mode::events:
        printEvent({.type = "error", .error = fmt::format("timeout after {}s", timeout), .timeout = timeout});
        break;
    }
  } else if (result.failed) {
    switch (mode) {
      case Mode::text: console::error(fmt::format("Request failed: {}", result.errorMessage)); break;
      case Mode::object: printResult({result.taskID, result.contextID, "failed", "", result.errorMessage, 0}); break;
      case Mode::events:
        if (!result.errorEventEmitted)
          printEvent(
              {.type = "error", .taskID = result.taskID, .contextID = result.contextID, .error = result.errorMessage});
        break;
    }
  } else if (result.canceled) {
    switch (mode) {
      case Mode::text: console::warning("Request was canceled"); break;
      case Mode::object: printResult({result.taskID, result.contextID, "canceled", "", "", 0}); break;
      case Mode::events: break;
    }
  } else {
    // The agent stopped to ask for more: its question is shown, but the
    // request did not complete.
    const bool asked = result.awaitingInput && !result.response.empty();
    switch (mode) {
      case Mode::text:
        if (asked) {
          console::warning(fmt::format("The assistant needs more input: {}", result.response));
        } else {
          console::warning("Request ended unexpectedly. The stream closed without a completion signal.");
        }
        if (!result.taskID.empty()) print(fmt::format("Task ID: {}\n", result.taskID));
        break;
      case Mode::object:
        printResult({result.taskID, result.contextID, "unknown", asked ? result.response : "", "", 0});
        break;
      case Mode::events: printEvent({.type = "error", .error = "stream ended unexpectedly"}); break;
    }
  }
  return alreadyReported();
}

base::Status runPrompt(const PromptOptions& opts) {
  Mode mode = !opts.json ? Mode::text : opts.noStream ? Mode::object : Mode::events;

  auto context = chosenContext(opts);
  if (!context) return failEarly(mode, context.error());
  const std::string& contextID = *context;
  auto creds = auth::resolveCredentials(opts.url, opts.token, opts.instance);
  if (!creds) return failEarly(mode, creds.error());
  assistant::Client client(creds->tesmiroURL, creds->token, creds->apiEndpoint, creds->tokenRefresher);

  int timeout = opts.timeout > 0 ? static_cast<int>(std::min<long long>(opts.timeout, 1 << 30)) : 300;
  if (!contextID.empty()) {
    auto valid = client.validateContext(contextID, {}, base::Deadline::after(std::chrono::seconds(timeout)));
    if (!valid) return failEarly(mode, valid.error());
  }

  std::shared_ptr<console::SSELogger> logger;
  std::unique_ptr<assistant::InteractiveApprovalHandler> approvals;
  if (mode == Mode::text) {
    logger = std::make_shared<console::SSELogger>();
    client.setLogger(logger);
    approvals = std::make_unique<assistant::InteractiveApprovalHandler>(logger);
  }
  assistant::StreamOptions options{.timeout = timeout, .contextID = contextID, .onEvent = {}};
  if (mode == Mode::events) options.onEvent = printEvent;
  assistant::StreamResult result = client.chatWithApproval(opts.prompt, options, approvals.get(), {}, {});

  return reportOutcome(mode, result, timeout);
}

}  // namespace

std::unique_ptr<Command> newPromptCommand() {
  auto cmd = std::make_unique<Command>(
      "prompt <message>", "Send a single message to Tesmiro Assistant (non-interactive)", Args::exactly(1));
  cmd->setLong(
      "Send a single message to Tesmiro Assistant and receive the response.\n\n"
      "This is useful for scripting and automation. For interactive conversations,\n"
      "use the 'chat' command instead.");
  cmd->addFlag({.name = "url", .shorthand = 'u', .help = "Tesmiro instance URL (overrides config and TESMIRO_URL)"});
  cmd->addFlag({.name = "token",
                .shorthand = 't',
                .help = "Tesmiro service account token (overrides config and TESMIRO_SA_TOKEN)"});
  cmd->addFlag({.name = "instance", .shorthand = 'i', .help = "Name of the instance from config to use"});
  cmd->addFlag({.name = "wait",
                .shorthand = 'w',
                .type = FlagType::boolean,
                .help = "Wait for prompt to complete",
                .defaultValue = "true"});
  cmd->addFlag(
      {.name = "timeout", .type = FlagType::integer, .help = "Timeout in seconds when waiting", .defaultValue = "300"});
  cmd->addFlag({.name = "context", .shorthand = 'c', .help = "Context ID for conversation threading (optional)"});
  cmd->addFlag({.name = "continue", .type = FlagType::boolean, .help = "Continue the previous chat session"});
  cmd->addFlag(
      {.name = "json", .type = FlagType::boolean, .help = "Output as JSON (streams NDJSON events by default)"});
  cmd->addFlag({.name = "no-stream",
                .type = FlagType::boolean,
                .help = "With --json, emit a single JSON object instead of streaming events"});
  cmd->setAction([](Invocation& inv) -> base::Status {
    PromptOptions opts;
    opts.url = inv.getString("url");
    opts.token = inv.getString("token");
    opts.instance = inv.getString("instance");
    opts.wait = inv.getBool("wait");
    opts.timeout = inv.getInt("timeout");
    opts.contextID = inv.getString("context");
    opts.continueChat = inv.getBool("continue");
    opts.json = inv.getBool("json");
    opts.noStream = inv.getBool("no-stream");
    opts.prompt = inv.args()[0];
    return runPrompt(opts);
  });
  return cmd;
}

}  // namespace cli
