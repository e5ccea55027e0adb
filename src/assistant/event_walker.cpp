/*
 * Reads the reply body of a message request and hands each decoded A2A event to an EventSink.
 * walkAnswer chooses between an event stream and a single JSON-RPC answer. walkEventStream gives
 * each line first to the sink's onLine, then to walkLine. walkLine drops the "data:" prefix,
 * decodes the payload and routes the event by kind through walkEvent. A true from any handler
 * stops the walk.
 */
#include "assistant/event_walker.h"

#include "assistant/stream.h"
#include "base/text.h"
#include "net/http.h"

#include <string>

namespace assistant {

bool walkEvent(const A2AEvent& event, EventSink& sink) {
  if (event.error) return sink.onError(*event.error);
  if (!event.hasResult || !event.kind) return false;
  const std::string& kind = *event.kind;
  if (kind == "status-update") {
    if (event.statusUpdate) return sink.onStatusUpdate(*event.statusUpdate);
  } else if (kind == "artifact-update") {
    if (event.artifactUpdate) return sink.onArtifactUpdate(*event.artifactUpdate);
  } else if (kind == "task") {
    if (event.task) return sink.onTask(*event.task);
  } else if (kind == "message") {
    if (event.message) return sink.onMessage(*event.message);
  } else {
    return false;  // a kind nobody reads
  }
  // A known kind whose record is absent is reported as skipped with its decode error.
  sink.onSkipped(kind, event.decodeError);
  return false;
}

bool walkLine(std::string_view raw, EventSink& sink) {
  const std::string_view line = base::trimSpace(raw);
  if (!line.starts_with("data:")) return false;
  // The 5 is the length of "data:", so "data: {…}" leaves "{…}".
  const std::string_view data = base::trimSpace(line.substr(5));
  if (data.empty()) return false;
  auto event = decodeA2AEvent(data);
  if (!event) {
    sink.onSkipped("SSE event", event.error().message);
    return false;
  }
  return walkEvent(*event, sink);
}

void walkEventStream(net::LineSource& body, EventSink& sink) {
  std::string line;
  line.reserve(net::kInitialLineBuffer);
  for (;;) {
    auto more = body.readLine(line);
    if (!more) return sink.onReadError(more.error());
    if (!*more) return sink.onEnd();
    // onLine sees every raw line before it is parsed. A true from either call ends reading.
    if (sink.onLine(line) || walkLine(line, sink)) return;
  }
}

void walkAnswer(net::LineSource& body, std::string_view contentType, EventSink& sink) {
  if (isEventStream(contentType)) return walkEventStream(body, sink);
  std::string text;
  auto event = readJSONRPCAnswer(body, contentType, &text);
  sink.onAnswerText(contentType, text);
  if (!event) return sink.onAnswerError(event.error());
  // A lone answer that did not stop the walk still ends it with onEnd.
  if (!walkEvent(*event, sink)) sink.onEnd();
}

}  // namespace assistant
