/*
 * Collects the reply texts of an exchange and classifies its states. lastArtifact_ ties a streamed
 * chunk to the text it may extend. A text that does not come from an artifact clears it, so only
 * an unbroken run of one artifact's chunks is joined.
 */
#include "assistant/reply.h"

#include "base/text.h"

#include <algorithm>

namespace assistant {

bool ReplyTexts::continues(const A2AArtifactUpdate& update) const {
  // All four conditions must hold. A chunk with append true but another artifact id, or one
  // arriving after a text from add(), starts a new text.
  return update.append && !texts_.empty() && !lastArtifact_.empty() && update.artifact.artifactID == lastArtifact_;
}

bool ReplyTexts::isReplyText(const A2AArtifactUpdate& update) const {
  // An unnamed update counts only when it continues; an unnamed first chunk is not reply text.
  return update.artifact.name == "step.message" || (update.artifact.name.empty() && continues(update));
}

void ReplyTexts::addChunk(std::string_view text, const std::string& artifactID, bool continued) {
  if (text.empty()) return;
  // `continued` is taken as given, but with nothing collected yet the chunk still starts a text.
  if (continued && !texts_.empty()) {
    texts_.back() += text;
  } else {
    texts_.emplace_back(text);
  }
  lastArtifact_ = artifactID;
}

bool ReplyTexts::addIfNew(std::string_view text) {
  // Compares against whole collected texts, so "lo" after "Hello" is still added.
  if (text.empty() || contains(text)) return false;
  add(text);
  return true;
}

void ReplyTexts::add(std::string_view text) {
  if (text.empty()) return;
  texts_.emplace_back(text);
  // Cleared so that a later append chunk of the previous artifact starts a new text instead of
  // extending this one.
  lastArtifact_.clear();
}

bool ReplyTexts::contains(std::string_view text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

std::string ReplyTexts::joined(std::string_view separator) const { return base::join(texts_, separator); }

bool isFailureState(std::string_view state) { return state == "failed" || state == "rejected"; }

bool isAwaitingInput(std::string_view state) { return state == "input-required" || state == "auth-required"; }

std::string failureText(const A2ATask& task) {
  if (task.metadata && !task.metadata->error.empty()) return task.metadata->error;
  return task.status.message ? textOfParts(task.status.message->parts) : std::string();
}

bool isAgentReply(const A2AMessage& message) { return message.role == "agent"; }

}  // namespace assistant
