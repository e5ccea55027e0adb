#pragma once
// One walker for the A2A event stream of a reply, shared by the prompt command's
// reader and the chat's. The walker owns what the two have in common: reading the
// body line by line (or, for a 200 answer that is not an event stream, the one
// JSON-RPC response it holds), picking the "data:" lines, decoding the JSON-RPC
// envelope and the record for the result's kind, and handing every event to a sink.
// What an event means (what is shown, logged or collected, and when the exchange
// ends) belongs to the sink, so the two readers keep their own rules.
#include "assistant/types.h"
#include "base/error.h"
#include "net/line_source.h"

#include <string_view>

namespace assistant {

struct A2AEvent;

// Receives the events of one reply in stream order, on the walker's thread. Every
// handler that returns bool returns true to stop the walk: the sink has ended the
// exchange (or nobody is listening any more) and nothing further is read. A walk
// ends with exactly one of: a handler returning true, onEnd, onReadError or
// onAnswerError.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Every line of an event stream as read (without its line feed), before it is
  // looked at.
  virtual bool onLine(std::string_view line) {
    (void)line;
    return false;
  }
  // A "data:" payload (`what` is "SSE event") or a result record (`what` is its
  // kind) that did not decode; it is skipped.
  virtual void onSkipped(std::string_view what, std::string_view why) {
    (void)what;
    (void)why;
  }
  virtual bool onError(const JSONRPCError& error) = 0;
  virtual bool onStatusUpdate(const A2AStatusUpdate& update) = 0;
  virtual bool onArtifactUpdate(const A2AArtifactUpdate& update) = 0;
  virtual bool onTask(const A2ATask& task) = 0;
  virtual bool onMessage(const A2AMessage& message) = 0;

  // The body ended without a read error.
  virtual void onEnd() = 0;
  // Reading the event stream broke (deadline, cancel, transport, a line over the limit).
  virtual void onReadError(const base::Error& error) = 0;
  // A 200 answer that is not an event stream could not be used (readJSONRPCAnswer's errors).
  virtual void onAnswerError(const base::Error& error) = 0;
  // What was read of such an answer, before it is decoded.
  virtual void onAnswerText(std::string_view contentType, std::string_view text) {
    (void)contentType;
    (void)text;
  }
};

// Hands one decoded event to `sink`: a JSON-RPC error, or the record of a result
// of a known kind. A result without a kind or of another kind is ignored. Returns
// true when the sink stopped the walk.
bool walkEvent(const A2AEvent& event, EventSink& sink);

// One line of an event stream: blanks at both ends and lines other than "data:"
// ones are skipped, and so is an empty payload. Returns true when the sink stopped
// the walk.
bool walkLine(std::string_view line, EventSink& sink);

// Reads `body` as an event stream until the sink stops the walk, the body ends or
// a read fails. Blocks on `body`.
void walkEventStream(net::LineSource& body, EventSink& sink);

// Reads a 200 answer to the message request: an event stream when `contentType`
// names one (or is empty), otherwise the one JSON-RPC response the body holds,
// walked as if it were the stream's only event. Blocks on `body`.
void walkAnswer(net::LineSource& body, std::string_view contentType, EventSink& sink);

}  // namespace assistant
