/*
 * Turns the events of one A2A exchange into one StreamResult for the prompt command; the events
 * are read either as an event stream or as a single JSON-RPC answer. walkEventStream or walkAnswer
 * drive a Processor through its EventSink handlers. A handler that ends the exchange stores the
 * outcome with end() and returns true; the others return false. take() is valid only after such an
 * end. While walking, the Processor keeps the growing result in result_ and the reply texts in
 * replies_, plus two flags that limit repeated completion and failure statuses to the callback.
 * Approval artifacts are answered mid-walk by asking the handler and posting the answer.
 */
#include "assistant/stream.h"

#include "assistant/client.h"
#include "assistant/event_walker.h"
#include "assistant/reply.h"
#include "assistant/wire.h"
#include "base/quote.h"
#include "base/text.h"
#include "net/http.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>

namespace assistant {

namespace {

using wire::Json;

using base::trimSpace;

const char* boolText(bool b) { return b ? "true" : "false"; }

// The prompt command's rules for the events of one exchange: every event is
// reported to the callback and logged, approvals are asked and answered here, and
// the outcome is one StreamResult.
class Processor final : public EventSink {
 public:
  Processor(std::stop_token stop, base::Deadline deadline, int timeoutSeconds, Logger& logger,
            const std::string& baseURL, const std::string& token, ApprovalHandler* handler,
            const EventCallback& onEvent)
      : stop_(stop),
        deadline_(deadline),
        timeoutSeconds_(timeoutSeconds),
        logger_(logger),
        baseURL_(baseURL),
        token_(token),
        handler_(handler),
        onEvent_(onEvent) {}

  // The outcome, once the walk has ended.
  StreamResult take() {
    // take() moves the outcome out, so it gives a full result only once.
    assert(outcome_);
    return std::move(*outcome_);
  }

  bool onLine(std::string_view raw) override {
    const std::string_view line = trimSpace(raw);
    // Logs each non-blank line only when debug logging is on; nothing here ends the exchange.
    if (!line.empty() && logger_.debugEnabled()) logger_.debug(fmt::format("SSE: {}", line));
    return false;
  }

  void onSkipped(std::string_view what, std::string_view why) override {
    logger_.debug(fmt::format("Failed to parse {}: {}", what, why));
  }

  bool onError(const JSONRPCError& error) override {
    const std::string& message = error.message;
    if (onEvent_) onEvent_(StreamEvent{.type = "error", .error = message});
    logger_.warning(fmt::format("JSON-RPC error: {}", message));
    // A JSON-RPC error replaces everything collected so far: the result starts fresh, so texts and
    // task ids already gathered are not in it.
    StreamResult failed;
    failed.failed = true;
    failed.errorMessage = message;
    // Set only when a callback exists, since only then did the error event above go out.
    failed.errorEventEmitted = static_cast<bool>(onEvent_);
    return end(std::move(failed));
  }

  bool onStatusUpdate(const A2AStatusUpdate& update) override {
    if (auto done = statusUpdate(update)) return end(std::move(*done));
    return false;
  }

  bool onArtifactUpdate(const A2AArtifactUpdate& update) override {
    artifactUpdate(update);
    return false;
  }

  bool onTask(const A2ATask& task) override {
    taskEvent(task);
    return false;
  }

  bool onMessage(const A2AMessage& message) override {
    if (auto done = directMessage(message)) return end(std::move(*done));
    return false;
  }

  void onAnswerText(std::string_view contentType, std::string_view text) override {
    if (logger_.debugEnabled() && !text.empty()) {
      logger_.debug(fmt::format("Answer of type {}: {}", base::quote(trimSpace(contentType)), trimSpace(text)));
    }
  }

  // The answer could not be read as a JSON-RPC response (or its reading broke).
  void onAnswerError(const base::Error& err) override {
    // A timeout, or any failure after the deadline, is handed to onReadError so that it reads as a
    // timeout rather than as an unreadable answer.
    if (err.code == base::Errc::timedOut || deadline_.expired()) return onReadError(err);
    logger_.warning(err.message);
    StreamResult fresh;
    fresh.failed = true;
    fresh.errorMessage = err.message;
    end(std::move(fresh));
  }

  void onReadError(const base::Error& err) override {
    StreamResult fresh;
    // Either the error is itself a timeout or the deadline has passed. Both give a fresh result
    // with only timedOut set, dropping what was collected.
    if (err.code == base::Errc::timedOut || deadline_.expired()) {
      logger_.warning(fmt::format("Timeout after {}s", timeoutSeconds_));
      fresh.timedOut = true;
      end(std::move(fresh));
      return;
    }
    logger_.warning(fmt::format("SSE error: {}", err.message));
    fresh.failed = true;
    fresh.errorMessage = err.message;
    end(std::move(fresh));
  }

  void onEnd() override {
    // A stream that ends with reply text but no terminal state counts as completed, and a final
    // completed status is emitted for it. With no text, or after a terminal state, the flags stay
    // as they are.
    if (!result_.completed && !result_.failed && !result_.canceled && !result_.awaitingInput && !replies_.empty()) {
      result_.completed = true;
      emit({.type = "status",
            .taskID = result_.taskID,
            .contextID = result_.contextID,
            .state = "completed",
            .final = true});
    }
    // The response is set on every end through here, so a stream that ends after a failure or a
    // wait state still carries its collected texts.
    setResponse();
    end(std::move(result_));
  }

 private:
  bool end(StreamResult result) {
    outcome_ = std::move(result);
    // The true return is what the handlers pass back when the exchange ends.
    return true;
  }

  void setResponse() {
    // joined() uses its default "\n" separator.
    result_.response = replies_.joined();
    result_.responseTexts = replies_.texts();
  }

  void emit(const StreamEvent& event) {
    if (onEvent_) onEvent_(event);
  }

  // Collects the text of a status message unless it repeats a collected text.
  void collectStatusText(const A2AStatus& status, const std::string& taskID, const std::string& contextID) {
    if (!status.message) return;
    std::string text = textOfParts(status.message->parts);
    if (replies_.addIfNew(text)) {
      emit({.type = "message", .taskID = taskID, .contextID = contextID, .text = std::move(text)});
    }
  }

  // Announces the completion of the exchange and ends it.
  StreamResult complete(StreamEvent status) {
    result_.completed = true;
    // An announced completion is repeated only by a final status. Only a final one sets the flag,
    // so a non-final completed status followed by a final one emits both.
    if (onEvent_ && (!completionAnnounced_ || status.final)) {
      if (status.final) completionAnnounced_ = true;
      emit(status);
    }
    logger_.info("Task completed!");
    setResponse();
    // result_ is moved out here; every caller hands the value to end(), and nothing reads result_
    // afterwards.
    return std::move(result_);
  }

  std::optional<StreamResult> statusUpdate(const A2AStatusUpdate& update) {
    // Every status update overwrites the ids, so the result names the task of the last update.
    result_.taskID = update.taskID;
    result_.contextID = update.contextID;
    const std::string& state = update.status.state;
    logger_.debug(fmt::format("Status: {} (final: {})", state, boolText(update.final)));
    StreamEvent status{.type = "status",
                       .taskID = update.taskID,
                       .contextID = update.contextID,
                       .state = state,
                       .final = update.final};
    // Canceled ends the exchange at once; setResponse() is not called on this path.
    if (state == "canceled") {
      result_.canceled = true;
      emit(status);
      logger_.warning("Task was canceled");
      return std::move(result_);
    }
    // A non-final completed status keeps the walk going with completed already set, so later
    // events may still add text; only a final one ends the exchange.
    if (state == "completed") {
      result_.completed = true;
      collectStatusText(update.status, update.taskID, update.contextID);
      if (update.final) return complete(std::move(status));
      if (onEvent_ && !completionAnnounced_) emit(status);
      return std::nullopt;
    }
    // A failure does not end the walk here. Each failure update that has a message overwrites
    // errorMessage; one without a message keeps the earlier text.
    if (isFailureState(state)) {
      result_.failed = true;
      if (update.status.message) result_.errorMessage = textOfParts(update.status.message->parts);
      if (onEvent_ && (!failureAnnounced_ || update.final)) {
        status.error = result_.errorMessage;
        emit(status);
        // errorEventEmitted records whether a non-empty error text reached the callback.
        if (!result_.errorMessage.empty()) result_.errorEventEmitted = true;
        if (update.final) failureAnnounced_ = true;
      }
      logger_.warning(fmt::format("Task failed: {}", result_.errorMessage));
      return std::nullopt;
    }
    // Waiting for the user (whether or not the peer marks it final): the
    // agent's question is the reply so far, and the exchange did not complete.
    result_.awaitingInput = isAwaitingInput(state);
    if (result_.awaitingInput) collectStatusText(update.status, update.taskID, update.contextID);
    emit(status);
    if (state == "working") logger_.info("Agent is working...");
    return std::nullopt;
  }

  // A direct message from the agent is its whole reply and ends the exchange.
  std::optional<StreamResult> directMessage(const A2AMessage& message) {
    // Messages with any other role, such as an echo of the user's message, are ignored and the
    // walk goes on.
    if (!isAgentReply(message)) return std::nullopt;
    // Ids are taken only when the message carries them; otherwise those from earlier events stay.
    if (!message.taskID.empty()) result_.taskID = message.taskID;
    if (!message.contextID.empty()) result_.contextID = message.contextID;
    std::string text = textOfParts(message.parts);
    // A text already collected, for example the same reply sent earlier as a status message, is
    // not emitted again, but the exchange still completes.
    if (replies_.addIfNew(text)) {
      emit({.type = "message", .taskID = result_.taskID, .contextID = result_.contextID, .text = std::move(text)});
    }
    return complete({.type = "status",
                     .taskID = result_.taskID,
                     .contextID = result_.contextID,
                     .state = "completed",
                     .final = true});
  }

  void artifactUpdate(const A2AArtifactUpdate& update) {
    const A2AArtifact& artifact = update.artifact;
    if (replies_.isReplyText(update)) {
      std::string text = textOfParts(artifact.parts);
      if (text.empty()) return;
      // Computed before addChunk. Afterwards lastArtifact_ would equal this id and texts_ would be
      // non-empty, so any append chunk, even a first one, would read as continued.
      const bool continued = replies_.continues(update);
      replies_.addChunk(text, artifact.artifactID, continued);
      if (logger_.debugEnabled()) {
        // Only the first 100 bytes of a longer text go to the log.
        logger_.debug(text.size() > 100 ? fmt::format("Message: {}...", std::string_view(text).substr(0, 100))
                                        : fmt::format("Message: {}", text));
      }
      emit({.type = "message",
            .taskID = update.taskID,
            .contextID = update.contextID,
            .text = std::move(text),
            .append = continued});
      return;
    }
    if (artifact.name == "step.toolCall") {
      for (const A2APart& part : artifact.parts) {
        // Parts that are not data, or whose data fails to decode or names no tool, are skipped
        // without a log line.
        if (part.kind != "data" || part.data.empty()) continue;
        auto name = decodeToolCallName(part.data);
        if (!name || name->empty()) continue;
        emit({.type = "tool_call", .taskID = update.taskID, .contextID = update.contextID, .toolName = *name});
        logger_.info(fmt::format("Using tool: {}", *name));
      }
      return;
    }
    if (artifact.name == "chart.data") {
      for (const A2APart& part : artifact.parts) {
        // The raw JSON text of each data part is kept as is; a part whose data is the literal null
        // is dropped.
        if (part.kind == "data" && !part.data.empty() && part.data != "null") result_.charts.push_back(part.data);
      }
      return;
    }
    if (artifact.name == "step.approval") {
      for (const A2APart& part : artifact.parts) {
        if (part.kind != "data" || part.data.empty()) continue;
        auto request = decodeApprovalRequest(part.data);
        // A request without an id is skipped before any event, since the id is both the submitted
        // id and part of the submission URL.
        if (!request || request->id.empty()) continue;
        emit({.type = "approval",
              .taskID = update.taskID,
              .contextID = update.contextID,
              .toolName = request->toolName,
              .text = request->description});
        bool approved = false;
        if (handler_ != nullptr) {
          // This call is synchronous, so no further events are read until the handler decides.
          approved = handler_->handleApproval(*request);
        } else {
          // Without a handler the request is denied, and the denial is still submitted below.
          logger_.warning(
              fmt::format("Approval required for {} but no handler available - auto-denying", request->toolName));
        }
        // Bounded by the exchange: a stalled submission cannot outlive it.
        auto submitted = submitApproval(baseURL_, token_, request->id, request->chatID, approved, request->tenantID,
                                        request->userID, stop_, deadline_);
        // A failed submission is only logged; the exchange goes on.
        if (!submitted) {
          logger_.warning(fmt::format("Failed to submit approval: {}", submitted.error().message));
        } else {
          logger_.info(approved ? "Approved - continuing..." : "Denied - skipping tool");
        }
      }
    }
  }

  void taskEvent(const A2ATask& task) {
    // A task event overwrites both ids, even with empty values.
    result_.taskID = task.id;
    result_.contextID = task.contextID;
    // An error in the metadata wins. failureText fills the message only for a failure state and
    // only when no earlier event set one.
    if (task.metadata && !task.metadata->error.empty()) result_.errorMessage = task.metadata->error;
    const std::string& state = task.status.state;
    if (isFailureState(state) && result_.errorMessage.empty()) result_.errorMessage = failureText(task);
    // A canceled task sets the flag and emits a final canceled status but returns without ending
    // the exchange, unlike a canceled status update.
    if (state == "canceled") {
      result_.canceled = true;
      emit({.type = "status", .taskID = task.id, .contextID = task.contextID, .state = "canceled", .final = true});
    } else if (state == "completed") {
      result_.completed = true;
      // Only "step.message" artifacts whose text was not collected yet are added, so a task that
      // repeats streamed text adds nothing.
      for (const A2AArtifact& artifact : task.artifacts) {
        if (artifact.name != "step.message") continue;
        std::string text = textOfParts(artifact.parts);
        if (!replies_.addIfNew(text)) continue;
        emit({.type = "message", .taskID = task.id, .contextID = task.contextID, .text = std::move(text)});
      }
      // Announced once. The flag then silences later non-final completed statuses, while
      // complete() still emits a final one.
      if (onEvent_ && !completionAnnounced_) {
        emit({.type = "status", .taskID = task.id, .contextID = task.contextID, .state = "completed", .final = true});
        completionAnnounced_ = true;
      }
    } else if (isFailureState(state)) {
      result_.failed = true;
      // Announced at most once from task events; the flag also holds back later non-final failure
      // status updates.
      if (onEvent_ && !failureAnnounced_) {
        emit({.type = "status",
              .taskID = task.id,
              .contextID = task.contextID,
              .state = state,
              .final = true,
              .error = result_.errorMessage});
        if (!result_.errorMessage.empty()) result_.errorEventEmitted = true;
        failureAnnounced_ = true;
      }
    }
  }

  std::stop_token stop_;
  base::Deadline deadline_;
  int timeoutSeconds_;
  Logger& logger_;
  // The two strings and the callback are held by reference, so the Processor must not outlive its
  // arguments. The two entry functions below keep it as a local.
  const std::string& baseURL_;
  const std::string& token_;
  ApprovalHandler* handler_;
  const EventCallback& onEvent_;

  // The result being built; it moves into outcome_ when the exchange ends.
  StreamResult result_;
  ReplyTexts replies_;
  bool completionAnnounced_ = false;
  bool failureAnnounced_ = false;
  // Set by end(); take() asserts that it is present.
  std::optional<StreamResult> outcome_;
};

std::string trimTrailingSlash(const std::string& url) {
  // Only one trailing slash is removed: "a/" gives "a", "a//" gives "a/".
  if (!url.empty() && url.back() == '/') return url.substr(0, url.size() - 1);
  return url;
}

}  // namespace

std::string textOfParts(const std::vector<A2APart>& parts) {
  std::string out;
  bool first = true;
  for (const A2APart& part : parts) {
    // Parts of other kinds and empty text parts are skipped and add no separator: text "a", a data
    // part, text "" and text "b" give "a\nb".
    if (part.kind != "text" || part.text.empty()) continue;
    if (!first) out += '\n';
    out += part.text;
    first = false;
  }
  return out;
}

StreamResult processA2ASSEStream(net::LineSource& body, std::stop_token stop, base::Deadline deadline,
                                 int timeoutSeconds, Logger& logger, const std::string& baseURL,
                                 const std::string& token, ApprovalHandler* handler, const EventCallback& onEvent) {
  Processor processor(stop, deadline, timeoutSeconds, logger, baseURL, token, handler, onEvent);
  // The walker calls the processor's handlers; take() then returns what the ending handler stored.
  walkEventStream(body, processor);
  return processor.take();
}

StreamResult processA2AAnswer(net::LineSource& body, std::string_view contentType, std::stop_token stop,
                              base::Deadline deadline, int timeoutSeconds, Logger& logger, const std::string& baseURL,
                              const std::string& token, ApprovalHandler* handler, const EventCallback& onEvent) {
  Processor processor(stop, deadline, timeoutSeconds, logger, baseURL, token, handler, onEvent);
  // The same processor serves a body that is a single JSON-RPC answer, read according to its
  // content type.
  walkAnswer(body, contentType, processor);
  return processor.take();
}

bool isEventStream(std::string_view contentType) {
  // The media type is what precedes the first ';', trimmed, so parameters such as a charset are
  // ignored.
  std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
  // A blank content type counts as an event stream, but one with only parameters, like ";
  // charset=utf-8", does not.
  if (type.empty()) return trimSpace(contentType).empty();
  constexpr std::string_view kEventStream = "text/event-stream";
  // Only the header side is lowercased, which works because the constant is all lowercase. Lengths
  // must match too, so "text/event-streams" gives false.
  return std::ranges::equal(type, kEventStream, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

base::Result<A2AEvent> readJSONRPCAnswer(net::LineSource& body, std::string_view contentType, std::string* read) {
  auto unusable = [&](std::string_view why) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("server answered with content type {} instead of an event stream: {}",
                                  base::quote(trimSpace(contentType)), why));
  };
  const std::string tooLarge = fmt::format("the body is larger than {} bytes", net::kMaxLineBytes);
  std::string local;
  // The body goes into *read when the caller passes it, so the caller sees what was read even when
  // the answer is rejected; otherwise it goes into a local.
  std::string& text = read != nullptr ? *read : local;
  text.clear();
  std::string line;
  for (;;) {
    auto more = body.readLine(line);
    // A line source's only io error is a line over its limit.
    if (!more) return more.error().code == base::Errc::io ? unusable(tooLarge) : std::unexpected(more.error());
    // *more is false once the source has no more lines.
    if (!*more) break;
    // Each line counts with the '\n' added after it, so the limit applies to the joined text:
    // exactly at the limit it passes, one byte more is rejected.
    if (text.size() + line.size() + 1 > net::kMaxLineBytes) return unusable(tooLarge);
    text += line;
    text += '\n';
  }
  // A body of only whitespace counts as empty.
  if (trimSpace(text).empty()) return unusable("the body is empty");
  auto event = decodeA2AEvent(text);
  // Accepted only as a JSON-RPC response, meaning an error or a non-null result.
  if (!event || (!event->error && !event->hasResult)) return unusable("the body is not a JSON-RPC response");
  // The result must also have decoded into one of the four events; an error alone passes.
  if (!event->error && !event->statusUpdate && !event->artifactUpdate && !event->task && !event->message) {
    return unusable("the JSON-RPC result is not a task, message, status update or artifact update");
  }
  return event;
}

base::Result<A2AEvent> decodeA2AEvent(std::string_view text) {
  base::json::Document doc;
  if (auto st = doc.parse(text); !st) return std::unexpected(st.error());
  const Json& j = doc.root();
  A2AEvent event;
  // A null document gives an empty event, with no error and no result.
  if (j.isNull()) return event;
  if (!j.isObject()) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("cannot decode JSON-RPC response from a JSON {}", j.typeName()));
  }
  // The error is decoded first. If its object does not decode, the whole answer fails, even when a
  // result is present.
  if (const Json* e = j.find("error"); e != nullptr && !e->isNull()) {
    JSONRPCError err;
    if (auto st = wire::decode(*e, err); !st) return std::unexpected(st.error());
    event.error = std::move(err);
  }
  const Json* result = j.find("result");
  if (result == nullptr || result->isNull()) return event;
  event.hasResult = true;
  // A non-object result still sets hasResult but carries no event.
  if (!result->isObject()) return event;
  std::string kind;
  if (!wire::getString(*result, "kind", kind)) return event;
  event.kind = kind;
  base::Status decoded;
  // Each known kind decodes into its own member, which is reset when decoding fails. A member that
  // is set was decoded fully, and the failure's message is kept in decodeError.
  if (kind == "status-update") {
    decoded = wire::decode(*result, event.statusUpdate.emplace());
    if (!decoded) event.statusUpdate.reset();
  } else if (kind == "artifact-update") {
    decoded = wire::decode(*result, event.artifactUpdate.emplace());
    if (!decoded) event.artifactUpdate.reset();
  } else if (kind == "task") {
    decoded = wire::decode(*result, event.task.emplace());
    if (!decoded) event.task.reset();
  } else if (kind == "message") {
    decoded = wire::decode(*result, event.message.emplace());
    if (!decoded) event.message.reset();
  }
  if (!decoded) event.decodeError = decoded.error().message;
  return event;
}

base::Result<JSONRPCResponse> parseA2ASSEEvent(std::string_view text) {
  base::json::Document doc;
  if (auto st = doc.parse(text); !st) return std::unexpected(st.error());
  const Json& j = doc.root();
  JSONRPCResponse out;
  if (j.isNull()) return out;
  if (!j.isObject()) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("cannot decode JSON-RPC response from a JSON {}", j.typeName()));
  }
  if (auto st = wire::getString(j, "jsonrpc", out.jsonrpc); !st) return std::unexpected(st.error());
  if (const Json* id = j.find("id"); id != nullptr && !id->isNull()) {
    // A string id is kept as its text and any other id as its raw JSON, so 7 and "7" both give the
    // text 7.
    out.id = id->isString() ? std::string(id->text) : std::string(id->raw);
  }
  // The result is kept unparsed as raw JSON text, even when it is null.
  if (const Json* result = j.find("result")) out.result = std::string(result->raw);
  if (const Json* e = j.find("error"); e != nullptr && !e->isNull()) {
    JSONRPCError err;
    if (auto st = wire::decode(*e, err); !st) return std::unexpected(st.error());
    out.error = std::move(err);
  }
  return out;
}

base::Result<ApprovalRequest> decodeApprovalRequest(std::string_view text) {
  base::json::Document doc;
  if (auto st = doc.parse(text); !st) return std::unexpected(st.error());
  ApprovalRequest request;
  if (auto st = wire::decode(doc.root(), request); !st) return std::unexpected(st.error());
  return request;
}

base::Result<std::string> decodeToolCallName(std::string_view text) {
  base::json::Document doc;
  if (auto st = doc.parse(text); !st) return std::unexpected(st.error());
  const Json& j = doc.root();
  // Null is passed on to getString along with objects; any other JSON type fails here.
  if (!j.isObject() && !j.isNull()) {
    return base::fail(base::Errc::invalidInput, "cannot decode tool call from a non-object");
  }
  std::string name;
  if (auto st = wire::getString(j, "toolName", name); !st) return std::unexpected(st.error());
  return name;
}

base::Status submitApproval(const std::string& baseURL, const std::string& token, const std::string& approvalID,
                            const std::string& chatID, bool approved, const std::string& tenantID,
                            const std::string& userID, std::stop_token stop, base::Deadline deadline) {
  // ordered_json writes the keys in the order they are set here.
  nlohmann::ordered_json body;
  body["id"] = approvalID;
  body["chatId"] = chatID;
  body["tenantId"] = tenantID;
  body["userId"] = userID;
  body["approved"] = approved;
  net::Request req{.method = "POST",
                   .url = trimTrailingSlash(baseURL) + "/a2a/approval/" + approvalID,
                   .headers = {},
                   .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("X-App-Source", "cli");
  auto resp = apiHttpClient().send(req, stop, deadline);
  if (!resp) {
    // A send failing with invalidInput is reported as a request that could not be built; any other
    // failure as a failed send.
    if (resp.error().code == base::Errc::invalidInput) return base::wrapped(resp.error(), "failed to create request");
    return base::wrapped(resp.error(), "failed to send approval");
  }
  // Only 200, 202 and 204 count as accepted. Any other status, 201 included, fails with the
  // response body in the message.
  if (resp->status == 200 || resp->status == 202 || resp->status == 204) return {};
  return base::fail(base::Errc::httpStatus,
                    fmt::format("failed to submit approval: HTTP {}: {}", resp->status, resp->body));
}

std::string approvalQuestion(const ApprovalRequest& request) {
  // For example, tool "deploy" with description "to staging" asks "Approve deploy - to staging?
  // [y/n]: ".
  std::string question = fmt::format("Approve {}", request.toolName);
  if (!request.description.empty()) question += " - " + request.description;
  question += "? [y/n]: ";
  return question;
}

bool InteractiveApprovalHandler::handleApproval(const ApprovalRequest& request) {
  const std::string question = approvalQuestion(request);
  // The question goes to the logger when there is one, else straight to out_, flushed because no
  // newline ends it.
  if (logger_) {
    logger_->info(question);
  } else if (out_ != nullptr) {
    std::fputs(question.c_str(), out_);
    std::fflush(out_);
  }
  // Without an input stream the request is denied.
  if (in_ == nullptr) return false;
  char* buf = nullptr;
  std::size_t cap = 0;
  // POSIX getline allocates buf as needed; it is freed below whatever the outcome.
  ssize_t n = ::getline(&buf, &cap, in_);
  std::string answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  std::free(buf);
  // End of input, a read error, or a last line without its newline all deny.
  if (n <= 0 || answer.back() != '\n') return false;
  std::string_view trimmed = trimSpace(answer);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only "y" or "yes" approve, in any case and with surrounding space: " Yes\n" approves, "yeah"
  // denies.
  return lower == "y" || lower == "yes";
}

std::string streamEventJSON(const StreamEvent& e) {
  nlohmann::ordered_json j;
  j["type"] = e.type;
  // Empty strings, false flags and a zero timeout are left out, and the keys keep this fixed
  // order.
  if (!e.taskID.empty()) j["taskId"] = e.taskID;
  if (!e.contextID.empty()) j["contextId"] = e.contextID;
  if (!e.state.empty()) j["state"] = e.state;
  if (e.final) j["final"] = true;
  if (!e.toolName.empty()) j["toolName"] = e.toolName;
  if (!e.text.empty()) j["text"] = e.text;
  if (e.append) j["append"] = true;
  if (!e.error.empty()) j["error"] = e.error;
  if (e.timeout != 0) j["timeout"] = e.timeout;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace assistant
