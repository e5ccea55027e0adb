#pragma once
// The A2A event stream of one exchange: turns the server-sent "data:" lines
// of JSON-RPC responses into StreamEvents for a callback and one final
// StreamResult, and answers tool approvals that arrive in the stream.
#include "assistant/types.h"
#include "base/deadline.h"
#include "base/error.h"
#include "net/line_source.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace assistant {

// Reads `body` to its end (or to a final status, a JSON-RPC error or a read
// error) on the calling thread. Callbacks, the approval handler and approval
// submissions run synchronously in stream order. `stop`/`deadline` are the
// exchange's: a read error after the deadline gives a result with only
// `timedOut`; `timeoutSeconds` only appears in the "Timeout after %ds" line.
// `handler` and `onEvent` may be null/empty. Never fails: every outcome is in
// the result.
StreamResult processA2ASSEStream(net::LineSource& body, std::stop_token stop, base::Deadline deadline,
                                 int timeoutSeconds, Logger& logger, const std::string& baseURL,
                                 const std::string& token, ApprovalHandler* handler, const EventCallback& onEvent);

// Reads a 200 answer to the message request: an event stream as
// processA2ASSEStream does, or, when `contentType` names anything else, the
// one JSON-RPC response the body holds (readJSONRPCAnswer), handled as if it
// were the stream's only event. An empty `contentType` (no header) is read as
// an event stream. Same arguments and outcome rules as processA2ASSEStream.
StreamResult processA2AAnswer(net::LineSource& body, std::string_view contentType, std::stop_token stop,
                              base::Deadline deadline, int timeoutSeconds, Logger& logger, const std::string& baseURL,
                              const std::string& token, ApprovalHandler* handler, const EventCallback& onEvent);

// Decodes the text after "data:" as one JSON-RPC response; `result` is kept
// as compact JSON text.
base::Result<JSONRPCResponse> parseA2ASSEEvent(std::string_view text);

// One "data:" payload decoded for dispatch (what the stream processor and the
// chat's reader act on).
struct A2AEvent {
  std::optional<JSONRPCError> error{};
  bool hasResult = false;           // a result member that is not null
  std::optional<std::string> kind;  // absent when the result's kind is unreadable
  // The record for the kind; at most one is set. `decodeError` is set when
  // the kind is known but its record did not decode.
  std::optional<A2AStatusUpdate> statusUpdate{};
  std::optional<A2AArtifactUpdate> artifactUpdate{};
  std::optional<A2ATask> task{};
  std::optional<A2AMessage> message{};  // a direct message result (kind "message")
  std::string decodeError{};
};
base::Result<A2AEvent> decodeA2AEvent(std::string_view text);

// True when a Content-Type value names an event stream: "text/event-stream"
// in any letter case, parameters such as "; charset=utf-8" ignored. Also true
// for an empty value: a server that names no type is read as before.
bool isEventStream(std::string_view contentType);

// The body of a 200 answer that is not an event stream, read whole (at most
// net::kMaxLineBytes) as one JSON-RPC response. Gives the event when the
// stream readers would act on it as on a "data:" line: an error, or a result
// that is a task, a message, a status update or an artifact update. An empty body, text
// that is not a JSON-RPC response, a result of another kind and a body over
// the limit fail (Errc::invalidInput) with a text naming the content type;
// read errors (deadline, cancel, transport) come back as they are. `text`,
// when given, receives what was read of the body (for logging).
base::Result<A2AEvent> readJSONRPCAnswer(net::LineSource& body, std::string_view contentType,
                                         std::string* text = nullptr);

// Decodes the data of an approval part or of a tool-call part.
base::Result<ApprovalRequest> decodeApprovalRequest(std::string_view json);
base::Result<std::string> decodeToolCallName(std::string_view json);

// Posts the decision for approval `approvalID` to base + "/a2a/approval/" + id.
// Success for 200, 202 and 204; otherwise "failed to submit approval: HTTP
// %d: %s". Transport errors: "failed to send approval: ...".
base::Status submitApproval(const std::string& baseURL, const std::string& token, const std::string& approvalID,
                            const std::string& chatID, bool approved, const std::string& tenantID,
                            const std::string& userID, std::stop_token stop, base::Deadline deadline);

// "Approve <tool>[ - <description>]? [y/n]: ", the question put to the user.
std::string approvalQuestion(const ApprovalRequest& request);

// Asks on the terminal: "Approve <tool>[ - <description>]? [y/n]: ", through
// the logger's info() when there is one, else on `out` without a newline;
// then reads one line from `in`. Approves for "y" or "yes" in any case with
// surrounding blanks; anything else, a read error or input that ends before
// a newline denies. Blocks on `in`.
class InteractiveApprovalHandler final : public ApprovalHandler {
 public:
  explicit InteractiveApprovalHandler(std::shared_ptr<Logger> logger = nullptr, std::FILE* in = stdin,
                                      std::FILE* out = stdout)
      : logger_(std::move(logger)), in_(in), out_(out) {}
  bool handleApproval(const ApprovalRequest& request) override;

 private:
  std::shared_ptr<Logger> logger_;
  std::FILE* in_;
  std::FILE* out_;
};

// The JSON line of an event: keys type, taskId, contextId, state, final,
// toolName, text, append, error, timeout in that order, each but type left out when
// empty, false or 0. Compact, no trailing newline.
std::string streamEventJSON(const StreamEvent& event);

}  // namespace assistant
