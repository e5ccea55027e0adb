#pragma once
// Records of one streamed exchange with the assistant (events, outcome,
// approval requests), the A2A wire records read from the stream, and the two
// small interfaces a caller plugs in: Logger and ApprovalHandler.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assistant {

// One event of an exchange, in stream order. Also the line format of the
// prompt command's event stream (see streamEventJSON).
struct StreamEvent {
  std::string type;  // "message", "tool_call", "approval", "status" or "error"
  std::string taskID{};
  std::string contextID{};
  std::string state{};  // task state of a "status" event
  bool final = false;   // the status is the task's last
  std::string toolName{};
  std::string text{};  // message text; the description of an "approval" event
  // A "message" event whose text continues the previous message event's text
  // (a further chunk of the same artifact): join the two without a separator.
  bool append = false;
  std::string error{};
  int timeout = 0;  // seconds; only set by the prompt command
};

using EventCallback = std::function<void(const StreamEvent&)>;

// The outcome of one exchange. Failures are folded in here; a send never
// returns an error of its own.
struct StreamResult {
  std::string taskID{};
  std::string contextID{};
  bool completed = false;
  bool timedOut = false;
  bool failed = false;
  bool canceled = false;
  std::string errorMessage{};
  std::string response{};  // the collected assistant messages joined by "\n"
  // The same messages one by one, for a caller that shows each as a block of its own.
  std::vector<std::string> responseTexts{};
  // The data of every "data" part of the "chart.data" artifacts (one chart record each,
  // as JSON text), in arrival order. Never part of any output by itself.
  std::vector<std::string> charts{};
  // An event carrying the error text already reached the callback.
  bool errorEventEmitted = false;
  // The task's latest status asks the user for more (input-required or
  // auth-required): `response` holds the agent's question, and the exchange
  // did not complete.
  bool awaitingInput = false;
};

// A tool approval asked for by the server (data of a "step.approval" artifact).
struct ApprovalRequest {
  std::string id{};
  std::string chatID{};
  std::string tenantID{};
  std::string userID{};
  std::string toolName{};
  std::string toolInput{};  // raw JSON, empty when absent
  std::string description{};
};

// Progress messages of the client. Implementations decide where they go.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void debug(std::string_view text) = 0;
  virtual void info(std::string_view text) = 0;
  virtual void warning(std::string_view text) = 0;
  // False when debug() discards everything, so the caller can skip building
  // the text (the stream processor logs every line at debug level).
  virtual bool debugEnabled() const { return true; }
};

// Discards everything.
class NopLogger final : public Logger {
 public:
  void debug(std::string_view) override {}
  void info(std::string_view) override {}
  void warning(std::string_view) override {}
  bool debugEnabled() const override { return false; }
};

// Decides whether a tool may run. Called on the thread reading the stream,
// which waits for the answer.
class ApprovalHandler {
 public:
  virtual ~ApprovalHandler() = default;
  virtual bool handleApproval(const ApprovalRequest& request) = 0;
};

// A2A wire records. Raw JSON members are kept as compact JSON text, empty
// when absent.
struct A2AFileContent {
  std::string name{}, mimeType{}, bytes{}, uri{};
};

struct A2APart {
  std::string kind{};
  std::string text{};
  std::optional<A2AFileContent> file{};
  std::string data{};      // raw JSON
  std::string metadata{};  // raw JSON
};

struct A2AMessage {
  std::string kind{};
  std::string role{};
  std::vector<A2APart> parts{};
  std::string messageID{};
  std::string metadata{};             // raw JSON object
  std::string taskID{}, contextID{};  // read from the server's messages; never sent
};

struct A2AStatus {
  std::string state{};
  std::optional<A2AMessage> message{};
};

struct A2AStatusUpdate {
  std::string kind{}, taskID{}, contextID{};
  A2AStatus status{};
  bool final = false;
};

struct A2AArtifact {
  std::string kind{}, artifactID{}, name{}, description{};
  std::vector<A2APart> parts{};
  int index = 0;
  bool lastChunk = false;
  std::string metadata{};  // raw JSON
};

struct A2AArtifactUpdate {
  std::string kind{}, taskID{}, contextID{};
  A2AArtifact artifact{};
  bool append = false;
  bool lastChunk = false;
};

struct A2ATaskMetadata {
  std::string error{};
};

struct A2ATask {
  std::string kind{}, id{}, contextID{};
  A2AStatus status{};
  std::vector<A2AArtifact> artifacts{};
  std::vector<A2AMessage> history{};
  std::optional<A2ATaskMetadata> metadata{};
};

struct JSONRPCError {
  long long code = 0;
  std::string message{};
  // Raw JSON, empty when absent: JSON-RPC lets a server put any value here.
  std::string data{};
};

struct JSONRPCResponse {
  std::string jsonrpc{};
  std::string id{};
  std::string result{};  // raw JSON
  std::optional<JSONRPCError> error{};
};

// The text of a list of parts: the non-empty texts of the "text" parts,
// joined by "\n" in order.
std::string textOfParts(const std::vector<A2APart>& parts);

}  // namespace assistant
