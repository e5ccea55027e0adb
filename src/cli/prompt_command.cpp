/*
 * Implements the prompt command: newPromptCommand declares its flags, and its action copies them
 * into PromptOptions and calls runPrompt. runPrompt picks one of three output modes from --json
 * and --no-stream, resolves the conversation, reads the message and attachments, finds
 * credentials, checks any context, then runs one exchange through the assistant client. Failures
 * before the exchange go through failEarly and the end of the exchange through reportOutcome, both
 * shaped by the mode: console text, one JSON object, or one JSON line per event. Text-mode early
 * failures are returned as errors; every other failure is printed here and returned as already
 * reported.
 */
#include "cli/prompt_command.h"

#include "assistant/client.h"
#include "assistant/stream.h"
#include "auth/credentials.h"
#include "base/json_text.h"
#include "cli/console.h"
#include "cli/prompt_input.h"
#include "cli/prompt_output.h"
#include "config/state.h"
#include "term/tty.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

// Derived in runPrompt: without --json it is text whatever --no-stream says; --json with
// --no-stream is object; --json alone is events.
enum class Mode { text, object, events };

// The flags as the action reads them; a timeout that is not positive is replaced by 300 in
// runPrompt.
struct PromptOptions {
  std::string url, token, instance, contextID, prompt;
  std::vector<std::string> attachments;
  bool wait = true, continueChat = false, json = false, noStream = false, raw = false;
  long long timeout = 300;
};

// The fields of the single JSON object in object mode; printResult leaves out empty strings and a
// zero timeout.
struct PromptResult {
  std::string taskID, contextID, status, response, error;
  long long timeout = 0;
};

void printResult(const PromptResult& r) {
  // ordered_json keeps insertion order, so keys print as taskId, contextId, status, response,
  // timeout, error; status is the only one always present.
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
  // One event per line; the flush after each lets a reader of a pipe see every event as it arrives
  // rather than when the buffer fills.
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
  // Text mode hands the error back for the entry point to print; the JSON modes print it in their
  // own shape and return alreadyReported so it is not printed a second time.
  switch (mode) {
    case Mode::text: return std::unexpected(err);
    case Mode::object:
      printResult(PromptResult{.taskID = "", .contextID = "", .status = "error", .response = "", .error = err.message});
      return cmdline::alreadyReported();
    case Mode::events:
      printEvent(assistant::StreamEvent{.type = "error", .error = err.message});
      return cmdline::alreadyReported();
  }
  // Reached only for a value outside the three enumerators.
  return std::unexpected(err);
}

// The conversation to continue: --context, or the last one with --continue.
base::Result<std::string> chosenContext(const PromptOptions& opts) {
  // Both flags name a conversation, so together they are refused; with neither, the empty
  // contextID is returned and runPrompt skips validation.
  if (opts.continueChat && !opts.contextID.empty())
    return base::fail(base::Errc::invalidInput, "cannot use both --context and --continue flags");
  // The ID that reportOutcome saved after an earlier completed exchange.
  if (opts.continueChat) return config::getLastContextID();
  return opts.contextID;
}

// Prints how the exchange ended in the mode's form; success only when it
// completed (the failure is then already reported). `out` says how text mode
// writes on a terminal.
base::Status reportOutcome(Mode mode, const assistant::StreamResult& result, int timeout, const TerminalOutput& out) {
  if (result.completed) {
    // Saved so a later --continue finds this conversation; a failed save is ignored so it cannot
    // turn a completed exchange into a failure.
    if (!result.contextID.empty()) (void)config::saveLastContextID(result.contextID);
    switch (mode) {
      case Mode::text: {
        console::success("Completed!");
        // Rendering covers Markdown and charts at the terminal width; otherwise the plain response
        // is made printable when stdout is a terminal (the --raw case) and left as is on a pipe.
        const std::string body = out.render ? renderResponse(result.responseTexts, result.charts, out.width)
                                            : out.forStdout(result.response);
        print(fmt::format("\n--- Response ---\n\n{}\n\n----------------\n", body));
        break;
      }
      case Mode::object: printResult({result.taskID, result.contextID, "completed", result.response, "", 0}); break;
      // Every event, the final one included, was already printed by onEvent while streaming.
      case Mode::events: break;
    }
    return {};
  }

  // Checked in the order timed out, failed, canceled, then anything else; a result with several
  // flags is reported as the first that matches.
  if (result.timedOut) {
    switch (mode) {
      case Mode::text:
        console::warning(fmt::format("Request timed out after {}s. Task may still be processing.", timeout));
        if (!result.taskID.empty()) print(fmt::format("Task ID: {}\n", out.forStdout(result.taskID)));
        break;
      case Mode::object: printResult({result.taskID, result.contextID, "timeout", "", "", timeout}); break;
      case Mode::events:
        // The timeout travels both in the message and as a field of the event.
        printEvent({.type = "error", .error = fmt::format("timeout after {}s", timeout), .timeout = timeout});
        break;
    }
  } else if (result.failed) {
    switch (mode) {
      case Mode::text: console::error(fmt::format("Request failed: {}", out.forStderr(result.errorMessage))); break;
      case Mode::object: printResult({result.taskID, result.contextID, "failed", "", result.errorMessage, 0}); break;
      case Mode::events:
        // The stream may already have printed an error event; this avoids a second error line for
        // the same failure.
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
    // For example awaitingInput with a non-empty response shows the question as a warning;
    // awaitingInput with an empty response is reported like a stream that just closed.
    switch (mode) {
      case Mode::text:
        if (asked) {
          console::warning(fmt::format("The assistant needs more input: {}", out.forStderr(result.response)));
        } else {
          console::warning("Request ended unexpectedly. The stream closed without a completion signal.");
        }
        if (!result.taskID.empty()) print(fmt::format("Task ID: {}\n", out.forStdout(result.taskID)));
        break;
      case Mode::object:
        printResult({result.taskID, result.contextID, "unknown", asked ? result.response : "", "", 0});
        break;
      case Mode::events: printEvent({.type = "error", .error = "stream ended unexpectedly"}); break;
    }
  }
  // Every outcome other than completed ends here, so the exit status is non-zero while no further
  // message is printed.
  return cmdline::alreadyReported();
}

// The status line's view of the exchange's events.
void followEvent(StatusLine& status, const assistant::StreamEvent& e) {
  // Status events show their state and tool calls show as "tool:" plus the tool's name; every
  // other event type leaves the line unchanged.
  if (e.type == "status") status.setStatus(e.state);
  if (e.type == "tool_call") status.setStatus("tool:" + e.toolName);
}

base::Status runPrompt(const PromptOptions& opts) {
  Mode mode = !opts.json ? Mode::text : opts.noStream ? Mode::object : Mode::events;
  // Text mode on a terminal: rendering, the status line, control codes kept off the
  // screen. Nothing of this applies on a pipe or in the JSON modes.
  const TerminalOutput out = mode == Mode::text ? detectTerminalOutput(opts.raw) : TerminalOutput{};
  // Errors in text mode reach the terminal through the entry point; server text in them
  // (a context lookup's answer, say) is made safe first.
  auto fail = [&](base::Error err) {
    // forStderr changes the text only when stderr is a terminal, so piped error output keeps the
    // server's bytes.
    err.message = out.forStderr(err.message);
    return failEarly(mode, err);
  };

  auto context = chosenContext(opts);
  if (!context) return fail(context.error());
  const std::string& contextID = *context;

  // The hint appears only when standard input will be read and both it and stderr are terminals,
  // that is when someone typing can see it.
  if ((opts.prompt == "-" || std::ranges::count(opts.attachments, "-") > 0) && term::isTerminal(STDIN_FILENO) &&
      term::isTerminal(STDERR_FILENO)) {
    std::fputs("Reading from standard input; end it with Ctrl+D.\n", stderr);
  }
  auto input = readPromptInput(opts.prompt, opts.attachments);
  if (!input) return fail(input.error());

  auto creds = auth::resolveCredentials(opts.url, opts.token, opts.instance);
  if (!creds) return fail(creds.error());
  assistant::Client client(creds->tesmiroURL, creds->token, creds->apiEndpoint, creds->tokenRefresher);

  // For example --timeout 0 or -5 gives 300, and 5000000000 is capped at 1073741824 so the cast to
  // int cannot overflow.
  int timeout = opts.timeout > 0 ? static_cast<int>(std::min<long long>(opts.timeout, 1 << 30)) : 300;
  if (!contextID.empty()) {
    // The same timeout bounds the check; a context that fails it stops the command before the
    // message is sent.
    auto valid = client.validateContext(contextID, {}, base::Deadline::after(std::chrono::seconds(timeout)));
    if (!valid) return fail(valid.error());
  }

  // All four outlive the exchange; approvals holds raw pointers to the terminal stream and the
  // status line, and being declared last it is destroyed before them.
  std::unique_ptr<StatusLine> status;
  std::shared_ptr<PromptLogger> logger;
  std::unique_ptr<std::FILE, FileCloser> terminal;
  std::unique_ptr<PromptApprovals> approvals;
  assistant::StreamOptions options{.timeout = timeout, .contextID = contextID, .onEvent = {}};
  if (mode == Mode::text) {
    // A status line only when rendering: stdout is a terminal and --raw was not given.
    if (out.render) status = std::make_unique<StatusLine>(STDOUT_FILENO);
    logger = std::make_shared<PromptLogger>(out, status.get());
    client.setLogger(logger);
    // Standard input used up by the message: answers come from the terminal, or
    // every question is denied as at the end of input.
    std::FILE* answers = stdin;
    std::FILE* echo = nullptr;
    // The message used up standard input, so answers are read from the controlling terminal; when
    // it cannot be opened answers is null and, as handleApproval notes, each question is asked and
    // then denied.
    if (input->consumedStdin) {
      terminal = openControllingTerminal();
      answers = terminal.get();
      // The approval handler writes its question to stdout; when stdout is not the terminal the
      // question is also echoed to the terminal so the person answering sees it.
      if (terminal && !out.stdoutTerminal) echo = terminal.get();
    }
    approvals = std::make_unique<PromptApprovals>(logger, answers, echo, status.get());
    if (status) options.onEvent = [s = status.get()](const assistant::StreamEvent& e) { followEvent(*s, e); };
  }
  // Events mode prints each event as it arrives; approvals stays null outside text mode.
  if (mode == Mode::events) options.onEvent = printEvent;
  assistant::StreamResult result = client.chatWithApproval(input->message, options, approvals.get(), {}, {});
  // Stopping erases the status line before reportOutcome prints, so the final output does not land
  // on the spinner's line.
  if (status) status->stop();

  return reportOutcome(mode, result, timeout, out);
}

}  // namespace

std::unique_ptr<cmdline::Command> newPromptCommand() {
  auto cmd = std::make_unique<cmdline::Command>(
      "prompt <message>", "Send a single message to Tesmiro Assistant (non-interactive)", cmdline::Args::exactly(1));
  cmd->setLong(
      "Send a single message to Tesmiro Assistant and receive the response.\n\n"
      "This is useful for scripting and automation. For interactive conversations,\n"
      "use the 'chat' command instead.\n\n"
      "Give - as the message to read it from standard input (up to 1 MiB). --attach FILE\n"
      "adds a file after the message as a fenced code block (repeatable; - attaches\n"
      "standard input; text files only, up to 1 MiB each and 4 MiB together):\n\n"
      "  kubectl logs deploy/api | tesmiro-assistant prompt --attach - \"why does this fail?\"\n"
      "  tesmiro-assistant prompt --attach values.yaml \"what does this change?\"\n\n"
      "On a terminal the reply is rendered as Markdown with a live status line while\n"
      "waiting; --raw prints it as plain text. Piped output is always plain.");
  cmd->addFlag({.name = "url", .shorthand = 'u', .help = "Tesmiro instance URL (overrides config and TESMIRO_URL)"});
  cmd->addFlag({.name = "token",
                .shorthand = 't',
                .help = "Tesmiro service account token (overrides config and TESMIRO_SA_TOKEN)"});
  cmd->addFlag({.name = "instance", .shorthand = 'i', .help = "Name of the instance from config to use"});
  cmd->addFlag({.name = "wait",
                .shorthand = 'w',
                .type = cmdline::FlagType::boolean,
                .help = "Wait for prompt to complete",
                .defaultValue = "true"});
  // Matches the PromptOptions default; runPrompt also falls back to 300 when the value is not
  // positive.
  cmd->addFlag({.name = "timeout",
                .type = cmdline::FlagType::integer,
                .help = "Timeout in seconds when waiting",
                .defaultValue = "300"});
  cmd->addFlag({.name = "context", .shorthand = 'c', .help = "Context ID for conversation threading (optional)"});
  cmd->addFlag({.name = "continue", .type = cmdline::FlagType::boolean, .help = "Continue the previous chat session"});
  cmd->addFlag({.name = "json",
                .type = cmdline::FlagType::boolean,
                .help = "Output as JSON (streams NDJSON events by default)"});
  cmd->addFlag({.name = "no-stream",
                .type = cmdline::FlagType::boolean,
                .help = "With --json, emit a single JSON object instead of streaming events"});
  cmd->addFlag({.name = "attach",
                .type = cmdline::FlagType::textList,
                .help = "Append a text file to the message as a fenced code block (repeatable; - for standard input)"});
  cmd->addFlag({.name = "raw",
                .type = cmdline::FlagType::boolean,
                .help = "On a terminal, print the reply as plain text without rendering or status line"});
  cmd->setAction([](cmdline::Invocation& inv) -> base::Status {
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
    opts.attachments = inv.getStrings("attach");
    opts.raw = inv.getBool("raw");
    // The message or "-"; readPromptInput decides which.
    opts.prompt = inv.args()[0];
    return runPrompt(opts);
  });
  return cmd;
}

}  // namespace cli
