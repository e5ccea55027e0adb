/*
 * Turns the text in the input into actions: a slash command, a new exchange with the assistant, a
 * message queued while a reply streams, or an interruption that sends at once. Each entry point
 * trims the input and does nothing when the result is empty. Every path that reaches the assistant
 * goes through startExchange, which adds the empty reply entry and takes a new stream generation.
 * drainQueue is the counterpart of handleQueueOrSend and sends whatever that function collected.
 */
#include "chat/submit.h"

#include "chat/layout.h"
#include "chat/notices.h"
#include "chat/stream_bridge.h"
#include "chat/transcript.h"
#include "chat/transfer.h"
#include "chat/tunnel_control.h"

#include <algorithm>

namespace chat {

const std::string_view kHelpText =
    "Commands:\n"
    "  /clear, /new - Start a new conversation\n"
    "  /exit, /quit, /q - Exit the TUI\n"
    "  /help - Show this help message\n"
    "\n"
    "Tunnel commands:\n"
    "  /tunnel status - Show tunnel status\n"
    "  /tunnel on - Start tunnel with current settings\n"
    "  /tunnel off - Stop tunnel\n"
    "  /tunnel filesystem on|off - Enable/disable filesystem tool\n"
    "  /tunnel terminal on|off - Enable/disable terminal tool\n"
    "\n"
    "Shortcuts:\n"
    "  Enter - Send message (queue during streaming)\n"
    "  Alt+Enter - Interrupt and send immediately\n"
    "  Up - Edit last queued message / browse history\n"
    "  Down - Navigate forward through history\n"
    "  Ctrl+R - Reverse search history\n"
    "  Ctrl+C - Cancel request / clear input / exit\n"
    "  Ctrl+D - Exit";

// Listed by /help after the text above.
const std::string_view kMoreHelpText =
    "\n"
    "\n"
    "More commands:\n"
    "  /copy - Copy the last reply (its Markdown source) to the clipboard\n"
    "  /copy N - Copy the N-th last reply\n"
    "  /copy code - Copy the last code block of the last reply\n"
    "  /export [FILE] - Save the conversation as Markdown (default: a new file here)\n"
    "  Ctrl+G - Write the message in $VISUAL or $EDITOR";

namespace {

// Only ASCII letters change. The cast to unsigned char keeps bytes of multibyte characters from
// reaching tolower as negative values.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Starts an exchange for `text` after the user message(s) were added: an empty reply entry,
// a new generation, and the command that runs the exchange.
tui::Cmd startExchange(TuiModel& m, std::string text) {
  // The reply entry exists before the stream starts, and replyIndex points at it, so replyEntry
  // can find it later, as handleSteer does.
  m.messages.push_back(ChatMessage{"assistant", ""});
  m.replyIndex = static_cast<int>(m.messages.size()) - 1;
  refreshTranscript(m);
  // Each exchange gets a fresh generation number, which is passed to the stream.
  const int generation = ++m.streamGeneration;
  return streamChatWithProgram(m.timeout, m.effects.program, m.effects.client, std::move(text), m.contextID,
                               generation);
}

// The command word alone, or followed by one blank and its arguments.
bool commandWord(std::string_view lower, std::string_view word) {
  // With the word "/copy", the inputs "/copy" and "/copy 2" match, but "/copycode" does not.
  return lower == word || (lower.starts_with(word) && lower.size() > word.size() && lower[word.size()] == ' ');
}

// Carries out a slash command; false when `lower` (the trimmed input `text`, lower-cased)
// is not one.
bool runSlashCommand(TuiModel& m, const std::string& text, const std::string& lower, tui::Cmd& cmd) {
  // The comparisons use the lower-cased text, so "/QUIT" also exits.
  if (lower == "/q" || lower == "/exit" || lower == "/quit") {
    cmd = tui::Cmd::quit();
    return true;
  }
  if (lower == "/help") {
    // Lines of keys and commands: shown as written, not run together as Markdown.
    replyAsAssistant(m, std::string(kHelpText) + std::string(kMoreHelpText), ChatMessage::Format::verbatim);
    return true;
  }
  if (commandWord(lower, "/copy")) {
    // The argument is cut from the original text, not from lower, so it keeps its case. The offset
    // 5 is the length of "/copy", so "/copy Code" passes "Code".
    cmd = handleCopy(m, base::trimSpace(std::string_view(text).substr(5)));
    return true;
  }
  if (commandWord(lower, "/export")) {
    // The offset 7 is the length of "/export", and a file name keeps its case.
    handleExport(m, base::trimSpace(std::string_view(text).substr(7)));
    return true;
  }
  if (lower == "/new" || lower == "/clear") {
    m.messages.clear();
    m.replyIndex = -1;
    m.contextID.clear();
    m.messageQueue.clear();
    m.input.reset();
    recalcLayout(m);
    renderTranscript(m);
    return true;
  }
  // Unlike /copy and /export, the tunnel handler receives the lower-cased text, so its arguments
  // match in any case.
  if (lower == "/tunnel" || lower.starts_with("/tunnel ")) {
    cmd = handleTunnelCommand(m, lower);
    return true;
  }
  // An unknown slash word falls through, and handleSubmit then sends it as an ordinary user
  // message.
  return false;
}

}  // namespace

tui::Cmd handleSubmit(TuiModel& m) {
  const std::string value = m.input.value();
  const std::string text(trimSpace(value));
  if (text.empty()) return {};
  // History records slash commands too, before they run.
  if (m.history) m.history->add(text);
  tui::Cmd cmd;
  if (runSlashCommand(m, text, asciiLower(text), cmd)) return cmd;
  m.messages.push_back(ChatMessage{"user", text});
  m.input.reset();
  return startExchange(m, text);
}

tui::Cmd handleQueueOrSend(TuiModel& m) {
  const std::string value = m.input.value();
  const std::string text(trimSpace(value));
  if (text.empty()) return {};
  // When no reply is streaming, Enter acts exactly like submit, and slash commands are included.
  if (!m.streaming) return handleSubmit(m);
  // While a reply streams, a slash command is refused. It is not recorded in history and stays in
  // the input.
  if (text.starts_with("/")) return {};
  if (m.history) m.history->add(text);
  m.messageQueue.push_back(text);
  m.input.reset();
  recalcLayout(m);
  return {};
}

tui::Cmd drainQueue(TuiModel& m) {
  if (m.messageQueue.empty()) return {};
  std::vector<std::string> queued = std::move(m.messageQueue);
  // A moved-from vector is only valid, not guaranteed empty, so the queue is cleared explicitly.
  m.messageQueue.clear();
  std::string joined;
  for (const std::string& q : queued) {
    // Queued "a" and "b" are sent as "a\n\nb", yet appear as two user messages in the transcript.
    if (!joined.empty()) joined += "\n\n";
    joined += q;
    m.messages.push_back(ChatMessage{"user", q});
  }
  return startExchange(m, std::move(joined));
}

tui::Cmd handleSteer(TuiModel& m) {
  const std::string value = m.input.value();
  const std::string text(trimSpace(value));
  if (text.empty()) return {};
  if (m.history) m.history->add(text);
  // The hook is called at most once, because it is nulled afterwards. A second steer before a new
  // hook is set does not call it again.
  if (m.effects.cancelStream) {
    m.effects.cancelStream();
    m.effects.cancelStream = nullptr;
  }
  if (ChatMessage* reply = replyEntry(m)) {
    // An empty reply becomes just the marker. Otherwise the marker follows a blank line after the
    // text already streamed.
    reply->content = reply->content.empty() ? "_(interrupted)_" : reply->content + "\n\n_(interrupted)_";
    markChanged(m, *reply);
  }
  m.messageQueue.clear();
  m.pendingCharts.clear();
  m.pendingApprovals.clear();
  // The approval list was just emptied, so the index returns to 0 to stay within it.
  m.approvalIndex = 0;
  m.messages.push_back(ChatMessage{"user", text});
  m.input.reset();
  return startExchange(m, text);
}

}  // namespace chat
