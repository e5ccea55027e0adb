#pragma once
// What both stream readers (the prompt's and the chat's) agree on about the
// reply of one exchange: how its text is collected from the events, and which
// states and results end it.
#include "assistant/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace assistant {

// The reply text of one exchange, in the order it arrived; the response is
// the texts joined by "\n" (the chat puts a blank line between them). A chunk
// that continues the artifact of the last text (an artifact update with
// `append` true and the same artifact id) is added to that text without a
// separator, so "Hel", "lo " and "world" streamed as one artifact read
// "Hello world".
class ReplyTexts {
 public:
  // True when an artifact update continues the artifact of the last text.
  bool continues(const A2AArtifactUpdate& update) const;

  // True when the update carries reply text: a "step.message" artifact, or a
  // continuation of the last text's artifact that does not name itself.
  bool isReplyText(const A2AArtifactUpdate& update) const;

  // Adds the text of an artifact update: continues the last text when
  // `continued` (see continues()), else becomes a new text. Either way the
  // next chunk of the same artifact may continue it. Empty texts are ignored.
  void addChunk(std::string_view text, const std::string& artifactID, bool continued);

  // Adds `text` as a new text unless it is empty or an identical text was
  // collected already (a continued text compares as joined). True when added.
  bool addIfNew(std::string_view text);

  // Adds `text` as a new text, duplicate or not (empty texts are ignored).
  void add(std::string_view text);

  bool contains(std::string_view text) const;
  bool empty() const { return texts_.empty(); }
  const std::vector<std::string>& texts() const { return texts_; }
  std::string joined(std::string_view separator = "\n") const;

 private:
  std::vector<std::string> texts_;
  std::string lastArtifact_;  // artifact id of the last text; empty when it came from elsewhere
};

// "failed" and "rejected" (the agent refused the request): the exchange failed.
bool isFailureState(std::string_view state);

// "input-required" and "auth-required": the agent waits for the user before
// it can go on; the exchange ends without completing.
bool isAwaitingInput(std::string_view state);

// The text of a failed task's own status message, for a task without an
// error in its metadata.
std::string failureText(const A2ATask& task);

// A direct message result that is the agent's reply (an echo of the user's
// own message is not).
bool isAgentReply(const A2AMessage& message);

}  // namespace assistant
