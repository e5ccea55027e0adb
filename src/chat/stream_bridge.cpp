#include "chat/stream_bridge.h"

#include "assistant/event_walker.h"
#include "assistant/reply.h"
#include "assistant/stream.h"
#include "base/json_reader.h"
#include "chat/model.h"
#include "net/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace chat {

namespace {

using assistant::StreamResult;
using Json = base::json::Value;

// How long a finished reply waits for the end of its body before the
// connection is given up.
constexpr std::chrono::milliseconds kFinishGrace{250};

// The outcome of an exchange whose context is done: cancelled wins over the deadline.
std::optional<StreamResult> contextDone(std::stop_token stop, const base::Deadline& deadline) {
  StreamResult r;
  if (stop.stop_requested()) {
    r.canceled = true;
    return r;
  }
  if (deadline.expired()) {
    r.timedOut = true;
    return r;
  }
  return std::nullopt;
}

// The chat's rules for the events of one reply: every event becomes a message
// for the screen, nothing is logged, and the reply ends with exactly one end
// message. A handler stops the walk when it ended the exchange or when the program
// has ended.
class Reader final : public assistant::EventSink {
 public:
  Reader(std::stop_token stop, const base::Deadline& deadline, const SendFn& send, int generation)
      : stop_(stop), deadline_(deadline), send_(send), generation_(generation) {}

  // The context is looked at before every line: once it is done, what was
  // collected is not sent.
  bool onLine(std::string_view) override {
    if (auto done = contextDone(stop_, deadline_)) {
      finish(std::move(*done));
      return true;
    }
    return false;
  }

  bool onError(const assistant::JSONRPCError& error) override {
    StreamResult failed;
    failed.failed = true;
    failed.errorMessage = error.message;
    finish(std::move(failed));
    return true;
  }

  bool onStatusUpdate(const assistant::A2AStatusUpdate& update) override { return statusUpdate(update) || !listening_; }

  bool onArtifactUpdate(const assistant::A2AArtifactUpdate& update) override {
    artifactUpdate(update);
    return !listening_;
  }

  bool onTask(const assistant::A2ATask& task) override {
    taskEvent(task);
    return !listening_;
  }

  bool onMessage(const assistant::A2AMessage& message) override { return directMessage(message) || !listening_; }

  // The body ended without a read error.
  void onEnd() override {
    if (!result_.completed && !result_.failed && !result_.canceled && !result_.awaitingInput && !texts_.empty()) {
      result_.completed = true;
    }
    result_.response = texts_.joined(kReplySeparator);
    finish(std::move(result_));
  }

  void onReadError(const base::Error& err) override {
    if (auto done = contextDone(stop_, deadline_)) return finish(std::move(*done));
    fail(err);
  }

  void onAnswerError(const base::Error& err) override { onReadError(err); }

 private:
  void finish(StreamResult result) { send(StreamCompleteMsg{std::move(result), generation_}); }
  void fail(base::Error err) { send(StreamErrorMsg{std::move(err), generation_}); }

  void send(tui::Msg msg) {
    if (listening_ && !send_(std::move(msg))) listening_ = false;
  }

  // True when the update ended the exchange.
  bool statusUpdate(const assistant::A2AStatusUpdate& update) {
    result_.taskID = update.taskID;
    result_.contextID = update.contextID;
    const std::string& state = update.status.state;
    send(StatusUpdateMsg{state, generation_});
    if (state == "canceled") {
      result_.canceled = true;
      finish(std::move(result_));
      return true;
    }
    if (state == "completed") {
      result_.completed = true;
      // A text the reply already holds (peers often repeat the streamed reply
      // here) is not added twice.
      if (update.status.message) {
        for (const auto& part : update.status.message->parts) {
          if (part.kind == "text") texts_.addIfNew(part.text);
        }
      }
      if (!update.final) return false;
      result_.response = texts_.joined(kReplySeparator);
      finish(std::move(result_));
      return true;
    }
    if (assistant::isFailureState(state)) {
      result_.failed = true;
      if (update.status.message) {
        for (const auto& part : update.status.message->parts) {
          if (part.kind == "text" && !part.text.empty()) result_.errorMessage = part.text;
        }
      }
    }
    // Waiting for the user (whether or not the peer marks it final): the agent's
    // question is the reply so far, and the exchange did not complete.
    result_.awaitingInput = assistant::isAwaitingInput(state);
    if (result_.awaitingInput && update.status.message) showNewTexts(*update.status.message);
    return false;
  }

  // Adds the texts of `message` that the reply does not hold yet, and shows them.
  void showNewTexts(const assistant::A2AMessage& message) {
    for (const auto& part : message.parts) {
      if (part.kind == "text" && texts_.addIfNew(part.text)) send(TextChunkMsg{part.text, generation_});
    }
  }

  // A direct message from the agent is its whole reply and ends the exchange.
  bool directMessage(const assistant::A2AMessage& message) {
    if (!assistant::isAgentReply(message)) return false;
    if (!message.taskID.empty()) result_.taskID = message.taskID;
    if (!message.contextID.empty()) result_.contextID = message.contextID;
    showNewTexts(message);
    send(StatusUpdateMsg{"completed", generation_});
    result_.completed = true;
    result_.response = texts_.joined(kReplySeparator);
    finish(std::move(result_));
    return true;
  }

  void artifactUpdate(const assistant::A2AArtifactUpdate& update) {
    const assistant::A2AArtifact& artifact = update.artifact;
    if (texts_.isReplyText(update)) {
      // Only the first text of a further chunk continues the artifact's text.
      bool continued = texts_.continues(update);
      for (const auto& part : artifact.parts) {
        if (part.kind != "text" || part.text.empty()) continue;
        texts_.addChunk(part.text, artifact.artifactID, continued);
        send(TextChunkMsg{part.text, generation_, continued});
        continued = false;
      }
      return;
    }
    for (const auto& part : artifact.parts) {
      if (part.kind != "data" || part.data.empty() || part.data == "null") continue;
      if (artifact.name == "step.approval") {
        auto request = assistant::decodeApprovalRequest(part.data);
        if (request && !request->id.empty()) send(ApprovalRequestMsg{std::move(*request), generation_});
      } else if (artifact.name == "step.toolCall") {
        auto name = assistant::decodeToolCallName(part.data);
        if (name && !name->empty()) send(ToolCallMsg{std::move(*name), generation_});
      } else if (artifact.name == "chart.data") {
        auto data = decodeChartData(part.data);
        if (data) send(ChartDataMsg{std::move(*data), generation_});
      }
    }
  }

  void taskEvent(const assistant::A2ATask& task) {
    result_.taskID = task.id;
    result_.contextID = task.contextID;
    if (task.metadata && !task.metadata->error.empty()) result_.errorMessage = task.metadata->error;
    const std::string& state = task.status.state;
    if (state == "canceled") {
      result_.canceled = true;
    } else if (assistant::isFailureState(state)) {
      result_.failed = true;
      if (result_.errorMessage.empty()) result_.errorMessage = assistant::failureText(task);
    } else if (state == "completed") {
      result_.completed = true;
      for (const auto& artifact : task.artifacts) {
        if (artifact.name != "step.message") continue;
        for (const auto& part : artifact.parts) {
          if (part.kind == "text") texts_.addIfNew(part.text);
        }
      }
    }
  }

  std::stop_token stop_;
  const base::Deadline& deadline_;
  const SendFn& send_;
  int generation_;
  bool listening_ = true;
  StreamResult result_;
  assistant::ReplyTexts texts_;
};

// Decoding helpers for chart records. A null value leaves the field as it is.
base::Status wrongType(const char* what) {
  return base::fail(base::Errc::invalidInput, fmt::format("cannot decode chart data: {} has the wrong type", what));
}

base::Status getString(const Json& obj, const char* key, std::string& out) {
  const Json* v = obj.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) return wrongType(key);
  out = std::string(v->text);
  return {};
}

base::Status getInt64(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = obj.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->type != base::json::Type::number || !v->integral) return wrongType(key);
  out = v->integer;
  return {};
}

base::Status decodePoint(const Json& j, chart::ChartPoint& p) {
  if (j.isNull()) return {};
  if (!j.isObject()) return wrongType("point");
  if (auto st = getInt64(j, "ts", p.timestamp); !st) return st;
  const Json* v = j.find("v");
  if (v != nullptr && !v->isNull()) {
    if (v->type != base::json::Type::number) return wrongType("v");
    p.value = v->integral ? static_cast<double>(v->integer) : v->number;
  }
  return {};
}

base::Status decodeSeries(const Json& j, chart::ChartSeries& s) {
  if (j.isNull()) return {};
  if (!j.isObject()) return wrongType("series");
  if (auto st = getString(j, "name", s.name); !st) return st;
  if (const Json* labels = j.find("labels"); labels != nullptr && !labels->isNull()) {
    if (!labels->isObject()) return wrongType("labels");
    for (const auto& [key, value] : labels->members) {
      if (value.isNull()) {
        s.labels[std::string(key)] = "";
        continue;
      }
      if (!value.isString()) return wrongType("labels");
      s.labels[std::string(key)] = std::string(value.text);
    }
  }
  if (const Json* points = j.find("points"); points != nullptr && !points->isNull()) {
    if (!points->isArray()) return wrongType("points");
    s.points.resize(points->items.size());
    for (std::size_t i = 0; i < points->items.size(); ++i) {
      if (auto st = decodePoint(points->items[i], s.points[i]); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Result<chart::ChartData> decodeChartData(std::string_view text) {
  base::json::Document doc;
  if (auto st = doc.parse(text); !st) return std::unexpected(st.error());
  const Json& j = doc.root();
  chart::ChartData data;
  if (j.isNull()) return data;
  if (!j.isObject()) return std::unexpected(wrongType("chart").error());
  if (auto st = getString(j, "chartType", data.chartType); !st) return std::unexpected(st.error());
  if (auto st = getString(j, "title", data.title); !st) return std::unexpected(st.error());
  if (const Json* series = j.find("series"); series != nullptr && !series->isNull()) {
    if (!series->isArray()) return std::unexpected(wrongType("series").error());
    data.series.resize(series->items.size());
    for (std::size_t i = 0; i < series->items.size(); ++i) {
      if (auto st = decodeSeries(series->items[i], data.series[i]); !st) return std::unexpected(st.error());
    }
  }
  if (const Json* range = j.find("timeRange"); range != nullptr && !range->isNull()) {
    if (!range->isObject()) return std::unexpected(wrongType("timeRange").error());
    chart::ChartTimeRange r;
    if (auto st = getInt64(*range, "start", r.start); !st) return std::unexpected(st.error());
    if (auto st = getInt64(*range, "end", r.end); !st) return std::unexpected(st.error());
    data.timeRange = r;
  }
  return data;
}

void processSSEStreamWithProgram(std::stop_token stop, base::Deadline deadline, const SendFn& send,
                                 net::LineSource& body, int generation) {
  Reader reader(stop, deadline, send, generation);
  assistant::walkEventStream(body, reader);
}

void processStreamWithProgram(std::stop_token stop, base::Deadline deadline, const SendFn& send,
                              assistant::Client& client, std::string_view text, const std::string& contextID,
                              int generation) {
  auto endWith = [&](tui::Msg msg) { send(std::move(msg)); };
  auto req = assistant::createMessageStreamHTTPRequest(client.getBaseURL(), assistant::kAgentID, client.freshToken(),
                                                       fmt::format("{}\n{}", text, assistant::formatTimeContext()),
                                                       contextID, assistant::AppSource::unnamed);
  if (!req) return endWith(StreamErrorMsg{req.error(), generation});

  // No time limit of its own: the exchange's deadline is the only one.
  auto response = assistant::apiHttpClient().open(*req, stop, deadline);
  if (!response) {
    if (auto done = contextDone(stop, deadline)) return endWith(StreamCompleteMsg{std::move(*done), generation});
    return endWith(StreamErrorMsg{response.error(), generation});
  }
  net::ResponseStream& stream = **response;
  if (stream.status() == 200) {
    Reader reader(stop, deadline, send, generation);
    assistant::walkAnswer(stream, stream.headers().get("Content-Type").value_or(""), reader);
    // The reply may end at its final event before the body does: wait a
    // moment for the end, so the next reply can use this connection.
    stream.finish(kFinishGrace);
    return;
  }
  // One read, as much as the first piece of the body gives.
  auto first = stream.readSome(1024);
  std::string bytes = first ? std::move(*first) : std::string();
  stream.close();
  endWith(StreamErrorMsg{base::Error{base::Errc::httpStatus, fmt::format("HTTP {}: {}", stream.status(), bytes)},
                         generation});
}

tui::Cmd streamChatWithProgram(int timeout, tui::Sender program, std::shared_ptr<assistant::Client> client,
                               std::string text, std::string contextID, int generation) {
  return tui::Cmd::run([=](std::stop_token programStop) -> tui::Msg {
    // The exchange's own context: stopped by the screen, or when the program ends.
    auto source = std::make_shared<std::stop_source>();
    std::stop_callback ending(programStop, [source] { source->request_stop(); });
    const auto deadline = base::Deadline::after(std::chrono::seconds(std::max(timeout, 0)));
    SendFn send = [&program, programStop](tui::Msg msg) { return program.send(std::move(msg), programStop); };

    if (!send(StreamStartMsg{generation})) return {};
    if (!send(StreamCancelFuncMsg{[source] { source->request_stop(); }, generation})) return {};
    processStreamWithProgram(source->get_token(), deadline, send, *client, text, contextID, generation);
    source->request_stop();  // releases the context
    return {};
  });
}

}  // namespace chat
