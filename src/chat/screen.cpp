#include "chat/screen.h"

#include "chat/styles.h"
#include "chat/transcript.h"
#include "chat/tunnel_control.h"
#include "chat/update.h"
#include "chat/view.h"

#include <malloc.h>

#include <algorithm>

namespace chat {

TuiModel initialModel(std::shared_ptr<assistant::Client> client, std::string contextID, std::string instanceName,
                      std::string instanceURL, int timeout, TunnelState tunnel, std::vector<ChatMessage> messages,
                      std::optional<History> history) {
  TuiModel m;
  m.messages = std::move(messages);
  m.contextID = std::move(contextID);
  m.instanceName = std::move(instanceName);
  m.instanceURL = std::move(instanceURL);

  m.input = newInput();
  m.spinner = newSpinner();
  m.viewport.setWidth(80);
  m.viewport.setHeight(m.messages, 20);
  m.effects.client = std::move(client);
  m.timeout = timeout;
  m.history = std::move(history);
  m.tunnel = std::move(tunnel);
  m.width = 80;
  m.height = 24;
  m.ready = false;
  // The transcript is laid out when the terminal's size is known (the first WindowSizeMsg),
  // not before at a width it would then be laid out again for.
  return m;
}

namespace {

// Only the user's and the assistant's messages are shown, and not the hidden ones.
bool mayShow(const assistant::ChatMessage& stored) {
  return (stored.role == "user" || stored.role == "assistant") && !stored.hidden.value_or(false);
}

std::optional<ChatMessage> entryOf(const std::string& role, std::string text) {
  if (text.empty()) return std::nullopt;
  return ChatMessage{role, withoutNul(std::move(text))};
}

}  // namespace

std::optional<ChatMessage> transcriptEntry(assistant::ChatMessage&& stored) {
  if (!mayShow(stored)) return std::nullopt;
  const std::string& role = stored.role;  // extracting the text moves only the text
  return entryOf(role, std::move(stored).extractText());
}

std::optional<ChatMessage> transcriptEntry(const assistant::ChatMessage& stored) {
  if (!mayShow(stored)) return std::nullopt;
  return entryOf(stored.role, stored.extractText());
}

namespace {

// The fewest bytes of a stored message that makes a transcript entry:
// {"role":"user","content":[{"type":"text","text":"x"}]}
constexpr std::size_t kLeastEntryBytes = 52;
constexpr std::size_t kMostEntriesReserved = 1'000'000;

}  // namespace

base::Result<std::vector<ChatMessage>> fetchTranscript(assistant::Client& client, const std::string& contextID,
                                                       std::stop_token stop, base::Deadline deadline) {
  std::vector<ChatMessage> messages;
  auto fetched = assistant::fetchChatMessages(
      client.getBaseURL(), client.freshToken(), contextID, std::move(stop), deadline,
      [&messages](assistant::ChatMessage&& stored) {
        if (auto entry = transcriptEntry(std::move(stored))) messages.push_back(std::move(*entry));
      },
      [&messages] { messages.clear(); },
      [&messages](std::size_t bytes) {
        // Room for as many entries as the body can hold, so that the list is never moved
        // while it grows: a move touches all of it again. Room not used costs no memory.
        messages.reserve(std::min(bytes / kLeastEntryBytes, kMostEntriesReserved));
      });
  if (!fetched) return std::unexpected(fetched.error());
  // What decoding a long conversation left free in the heap goes back to the system.
  ::malloc_trim(0);
  return messages;
}

std::vector<ChatMessage> transcriptOf(const std::vector<assistant::ChatMessage>& stored) {
  std::vector<ChatMessage> out;
  for (const assistant::ChatMessage& msg : stored) {
    if (auto entry = transcriptEntry(msg)) out.push_back(std::move(*entry));
  }
  return out;
}

tui::Cmd Screen::init() {
  std::vector<tui::Cmd> cmds;
  cmds.push_back(model_.input.blinkCmd());
  cmds.push_back(model_.spinner.tick());
  cmds.push_back(checkDaemonCmd());
  if (model_.tunnel.filesystemEnabled || model_.tunnel.terminalEnabled)
    cmds.push_back(tui::Cmd::run([] { return tui::Msg(TunnelStartRequestMsg{}); }));
  return tui::Cmd::batch(std::move(cmds));
}

tui::Cmd Screen::update(tui::Msg msg) { return chat::update(model_, std::move(msg)); }

std::string Screen::view() const { return chat::view(model_); }

}  // namespace chat
