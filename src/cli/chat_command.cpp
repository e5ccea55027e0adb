#include "cli/chat_command.h"

#include "assistant/chats.h"
#include "assistant/client.h"
#include "auth/credentials.h"
#include "chat/resume.h"
#include "chat/screen.h"
#include "chat/transfer.h"
#include "cli/console.h"
#include "config/chats.h"
#include "config/config.h"
#include "config/state.h"
#include "style/color.h"
#include "style/palette.h"
#include "term/background.h"
#include "term/tty.h"
#include "tui/program.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace cli {
namespace {

struct ChatOptions {
  std::string url, token, instance, contextID;
  bool continueChat = false;
  bool resume = false;
  int timeout = 300;
  bool enableFilesystem = false, enableTerminal = false, verbose = false;
};

// Looking up the conversation before the screen opens: generous, but bounded.
constexpr auto kLookupTimeout = std::chrono::seconds(60);

// The full screen reads keys from standard input and draws on standard output.
base::Status requireTerminal() {
  const char* missing = nullptr;
  if (!term::isTerminal(STDIN_FILENO)) {
    missing = "standard input";
  } else if (!term::isTerminal(STDOUT_FILENO)) {
    missing = "standard output";
  }
  if (missing == nullptr) return {};
  return base::fail(
      base::Errc::invalidInput,
      fmt::format("chat needs a terminal: {} is not a terminal; use 'tesmiro-assistant prompt' in scripts", missing));
}

// How long the terminal may take to say what its background is.
constexpr auto kBackgroundQueryBudget = std::chrono::milliseconds(100);

// Picks the palette's variant for the terminal's background: the one COLORFGBG names, or
// else the terminal's answer to a background query. Without an answer the colours stay
// those for dark backgrounds. Returns the bytes read from the terminal meanwhile.
std::string detectBackground() {
  if (style::detectColorProfile() == style::ColorProfile::noColor) return {};  // no colours to pick
  const char* fgbg = std::getenv("COLORFGBG");
  if (auto named = style::backgroundFromColorFgBg(fgbg ? fgbg : "")) {
    style::setBackground(*named);
    return {};
  }
  term::BackgroundAnswer answer = term::queryBackground(STDIN_FILENO, STDOUT_FILENO, kBackgroundQueryBudget);
  if (answer.rgb) style::setBackground(style::backgroundOf(*answer.rgb));
  return std::move(answer.input);
}

// The input history of the configuration (none without one, or with a size
// of 0), loaded; a history that cannot be read is only warned about.
std::optional<chat::History> openHistory(const base::Result<config::Config>& cfg) {
  std::optional<chat::History> history;
  if (!cfg) return history;
  const int size = cfg->historySize.value_or(100);
  if (size <= 0) return history;
  auto path = config::historyPath();
  history.emplace(size, path ? path->string() : std::string());
  if (auto loaded = history->load(); !loaded)
    console::warning(fmt::format("Could not load input history: {}", loaded.error().message));
  return history;
}

// Ends what the session still runs (the tunnel and its log) and keeps what it
// leaves behind: the conversation to continue and the input history.
void putAway(chat::TuiModel& final) {
  if (final.effects.cancelTunnel) final.effects.cancelTunnel();
  final.effects.tunnelLog.reset();
  if (!final.contextID.empty()) (void)config::saveLastContextID(final.contextID);
  if (final.history) {
    if (auto saved = final.history->save(); !saved)
      console::warning(fmt::format("Could not save input history: {}", saved.error().message));
  }
}

base::Status runChat(const ChatOptions& opts) {
  auto creds = auth::resolveCredentials(opts.url, opts.token, opts.instance);
  if (!creds) return std::unexpected(creds.error());

  std::string contextID = opts.contextID;
  if (opts.resume && (!contextID.empty() || opts.continueChat))
    return base::fail(base::Errc::invalidInput, "cannot use --resume with --context or --continue");
  if (opts.continueChat) {
    if (!contextID.empty())
      return base::fail(base::Errc::invalidInput, "cannot use both --context and --continue flags");
    auto last = config::getLastContextID();
    if (!last) return std::unexpected(last.error());
    contextID = *last;
  }

  auto client =
      std::make_shared<assistant::Client>(creds->tesmiroURL, creds->token, creds->apiEndpoint, creds->tokenRefresher);
  if (!contextID.empty()) {
    if (auto valid = client->validateContext(contextID, {}, base::Deadline::after(kLookupTimeout)); !valid)
      return std::unexpected(valid.error());
  }

  // The screen needs a terminal on both sides; refuse before anything is read or written.
  if (auto st = requireTerminal(); !st) return st;

  // Before anything is drawn: the transcript below is rendered in the palette chosen here.
  std::string typedAhead = detectBackground();

  auto cfg = config::load();
  std::string instanceName = opts.instance;
  if (instanceName.empty() && cfg) instanceName = cfg->currentInstance;

  std::optional<chat::History> history = openHistory(cfg);

  chat::TunnelState tunnel;
  tunnel.filesystemEnabled = opts.enableFilesystem;
  tunnel.terminalEnabled = opts.enableTerminal;
  tunnel.instanceName = instanceName;
  tunnel.verbose = opts.verbose;

  std::vector<chat::ChatMessage> messages;
  if (!contextID.empty()) {
    auto fetched = chat::fetchTranscript(*client, contextID, {}, base::Deadline::after(kLookupTimeout));
    if (!fetched) {
      console::warning(fmt::format("Could not load conversation history: {}", fetched.error().message));
    } else {
      messages = std::move(*fetched);
    }
  }

  // The conversations this instance (or server, without one) had, for --resume.
  std::vector<config::ChatEntry> earlier;
  if (opts.resume) {
    auto list = config::loadChatList();
    if (!list) {
      console::warning(fmt::format("Could not load the list of conversations: {}", list.error().message));
    } else {
      earlier = config::chatsOf(*list, config::ChatOwner{instanceName, creds->tesmiroURL});
    }
  }

  chat::Screen screen(chat::initialModel(client, contextID, instanceName, creds->tesmiroURL, opts.timeout,
                                         std::move(tunnel), std::move(messages), std::move(history)));
  chat::TuiModel& model = screen.model();
  model.recordChats = true;
  model.notify = !cfg || cfg->chatNotify();
  if (opts.resume) {
    chat::openResumePicker(model, earlier);
    if (!model.picker.active) chat::addNotice(model, "There are no earlier conversations to resume.");
  }
  tui::ProgramOptions programOptions;
  programOptions.reportFocus = model.notify;
  programOptions.input = std::move(typedAhead);
  tui::Program program(screen, programOptions);
  // Stream threads send into the program through this handle; it is there before the
  // first key can be pressed.
  screen.model().effects.program = program.sender();
  // The screen catches the stop signals while it runs and ends cleanly on them. Around it
  // they are ignored, so that a late one (a closing terminal often sends two) cannot cut
  // the clean-up short; nor can writing to an output whose reader has gone. Child
  // processes start with every signal at its default.
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGPIPE}) std::signal(sig, SIG_IGN);
  auto ran = program.run();

  // However the screen ended (a quit key, a signal, the terminal hanging up, a failure),
  // the session is put away the same way.
  putAway(screen.model());
  // A stop signal or a hang-up is how a terminal session ends: not an error.
  if (!ran && ran.error().code != base::Errc::cancelled) return base::wrapped(ran.error(), "error running TUI");
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> newChatCommand() {
  auto cmd =
      std::make_unique<cmdline::Command>("chat", "Interactive chat with Tesmiro Assistant", cmdline::Args::none());
  cmd->setLong(
      "Start an interactive chat session with Tesmiro Assistant.\n"
      "\n"
      "This provides a full-screen terminal interface with:\n"
      "- Real-time streaming responses\n"
      "- Conversation context continuation\n"
      "- Markdown rendering for assistant responses\n"
      "\n"
      "Use /help to see commands. Ctrl+C cancels the current request, clears input, or quits.\n"
      "\n"
      "For non-interactive single-shot messages, use the 'prompt' command instead.");
  cmd->addFlag({.name = "url", .shorthand = 'u', .help = "Tesmiro instance URL (overrides config and TESMIRO_URL)"});
  cmd->addFlag({.name = "token",
                .shorthand = 't',
                .help = "Tesmiro service account token (overrides config and TESMIRO_SA_TOKEN)"});
  cmd->addFlag({.name = "instance", .shorthand = 'i', .help = "Name of the instance from config to use"});
  cmd->addFlag({.name = "context", .shorthand = 'c', .help = "Context ID to resume a previous conversation"});
  cmd->addFlag({.name = "continue", .type = cmdline::FlagType::boolean, .help = "Continue the previous chat session"});
  cmd->addFlag({.name = "resume",
                .type = cmdline::FlagType::boolean,
                .help = "Choose an earlier conversation to resume from a list"});
  cmd->addFlag({.name = "timeout",
                .type = cmdline::FlagType::integer,
                .help = "Timeout in seconds for each request",
                .defaultValue = "300"});
  cmd->addFlag({.name = "filesystem",
                .type = cmdline::FlagType::boolean,
                .help = "Enable filesystem tool for local file access"});
  cmd->addFlag(
      {.name = "terminal", .type = cmdline::FlagType::boolean, .help = "Enable terminal tool for command execution"});
  cmd->addFlag({.name = "verbose",
                .shorthand = 'v',
                .type = cmdline::FlagType::boolean,
                .help = "Enable verbose logging for tunnel operations"});
  cmd->setAction([](cmdline::Invocation& inv) -> base::Status {
    ChatOptions opts;
    opts.url = inv.getString("url");
    opts.token = inv.getString("token");
    opts.instance = inv.getString("instance");
    opts.contextID = inv.getString("context");
    opts.continueChat = inv.getBool("continue");
    opts.resume = inv.getBool("resume");
    opts.timeout = static_cast<int>(std::clamp<long long>(inv.getInt("timeout"), 0, 1 << 30));
    opts.enableFilesystem = inv.getBool("filesystem");
    opts.enableTerminal = inv.getBool("terminal");
    opts.verbose = inv.getBool("verbose");
    return runChat(opts);
  });
  return cmd;
}

}  // namespace cli
