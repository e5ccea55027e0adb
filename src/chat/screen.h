#pragma once
// The chat screen as a program of the terminal UI runtime: the first state of the model,
// the commands run when the screen opens, and the model's update and view.
#include "assistant/chats.h"
#include "chat/model.h"
#include "tui/program.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace chat {

// The first state of the screen. A resumed conversation's `messages` are laid out when the
// first window size arrives.
TuiModel initialModel(std::shared_ptr<assistant::Client> client, std::string contextID, std::string instanceName,
                      std::string instanceURL, int timeout, TunnelState tunnel, std::vector<ChatMessage> messages,
                      std::optional<History> history);

// The stored messages of a resumed conversation worth showing, in order: those from the
// user or the assistant, not hidden, whose text is not empty.
std::vector<ChatMessage> transcriptOf(const std::vector<assistant::ChatMessage>& stored);
// One stored message as transcriptOf takes it, or nothing when it is not shown.
std::optional<ChatMessage> transcriptEntry(const assistant::ChatMessage& stored);
// The same from a message no longer needed, its text moved rather than copied.
std::optional<ChatMessage> transcriptEntry(assistant::ChatMessage&& stored);
// The transcript of a stored conversation, fetched and taken message by message as the
// body is decoded, so that a long conversation is never held twice.
base::Result<std::vector<ChatMessage>> fetchTranscript(assistant::Client& client, const std::string& contextID,
                                                       std::stop_token stop, base::Deadline deadline);

class Screen final : public tui::Model {
 public:
  explicit Screen(TuiModel model) : model_(std::move(model)) {}

  // The cursor blink, the spinner, the background-service check, and the tunnel start
  // request when a tool flag was given.
  tui::Cmd init() override;
  tui::Cmd update(tui::Msg msg) override;
  std::string view() const override;

  // The model; read it after the program ended.
  TuiModel& model() { return model_; }

 private:
  TuiModel model_;
};

}  // namespace chat
