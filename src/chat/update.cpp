/*
 * Turns each incoming message into model changes and the next commands to run. streamEvent handles
 * the messages of stream threads first and drops those whose generation is not m.streamGeneration.
 * update then handles transcript entries, spinner ticks, stream completion, keys, resizes, focus
 * and the clipboard, editor, notification, resume and tunnel results. A handler either returns
 * early through laidOut, which redoes the layout once the model is ready, or falls through to
 * tail, where the input widget and viewport also see the message. Keys go to the resume picker,
 * pending approvals, search and normal handling, in that order.
 */
#include "chat/update.h"

#include "assistant/stream.h"
#include "chat/compose.h"
#include "chat/layout.h"
#include "chat/notify.h"
#include "chat/resume.h"
#include "chat/search_keys.h"
#include "chat/submit.h"
#include "chat/transcript.h"
#include "chat/transfer.h"
#include "chat/tunnel_control.h"
#include "chat/view.h"
#include "tui/widgets/spinner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace chat {

namespace {

using tui::Cmd;

// How long one approval decision may take to reach the server.
constexpr auto kApprovalTimeout = std::chrono::seconds(30);

// Trims before testing, so input holding only spaces counts as blank and Ctrl+C then quits.
bool inputBlank(const TuiModel& m) { return trimSpace(m.input.value()).empty(); }

void setInput(TuiModel& m, const std::string& text) {
  m.input.setValue(text);
  // Puts the cursor after recalled text so typing continues at its end.
  m.input.cursorEnd();
}

void stopStream(TuiModel& m) {
  if (!m.effects.cancelStream) return;
  // Moving the function out and clearing the field before calling it means it runs at most once,
  // even if a later failure or cancel calls stopStream again.
  StopFn cancel = std::move(m.effects.cancelStream);
  m.effects.cancelStream = nullptr;
  cancel();
}

// The current exchange failed: it is over, and so is its queue. Stopping its thread also
// covers a failed approval submission, whose exchange would otherwise keep streaming into
// the next one.
void failExchange(TuiModel& m, const std::string& message) {
  stopStream(m);
  // Advancing the generation makes late chunks and the completion of the failed exchange stale, so
  // they are dropped.
  ++m.streamGeneration;
  m.streaming = false;
  m.status = "error";
  m.messageQueue.clear();
  m.errMsg = message;
}

// Ctrl+C or Esc while a reply streams.
void cancelExchange(TuiModel& m) {
  stopStream(m);
  m.streaming = false;
  m.status.clear();
  m.messageQueue.clear();
  // The canceled exchange's late chunks and its completion no longer match, so they cannot change
  // the reply or set contextID.
  ++m.streamGeneration;
  // Only an empty reply gets the placeholder; partial text stays as it is.
  if (ChatMessage* reply = replyEntry(m); reply != nullptr && reply->content.empty()) {
    reply->content = "(canceled)";
    markChanged(m, *reply);
  }
  refreshTranscript(m);
}

// A StreamCompleteMsg of the current generation. When the queue was sent the message is
// finished here; otherwise it goes on to the common tail.
Handled endReply(TuiModel& m, const assistant::StreamResult& r) {
  m.effects.cancelStream = nullptr;  // the thread is ending by itself
  // An empty contextID leaves the current conversation id in place.
  if (!r.contextID.empty()) m.contextID = r.contextID;
  ChatMessage* reply = replyEntry(m);
  if (r.completed) {
    m.status = "completed";
    // A completed reply with an empty response keeps the streamed chunks, e.g. "A\n\nB" stays when
    // the result text is "".
    if (reply != nullptr && !r.response.empty()) reply->content = withoutNul(r.response);
  } else if (r.failed) {
    m.status = "error";
    m.errMsg = r.errorMessage;
    if (reply != nullptr) reply->content = withoutNul("Error: " + r.errorMessage);
  } else if (r.timedOut) {
    m.status = "error";
    m.errMsg = "Request timed out";
    if (reply != nullptr) reply->content = "Request timed out. The task may still be processing.";
  } else if (r.canceled) {
    m.status.clear();
    if (reply != nullptr && reply->content.empty()) reply->content = "(canceled)";
  }
  // With no reply entry the charts stay pending instead of being lost.
  if (!m.pendingCharts.empty() && reply != nullptr) {
    reply->content += renderAttachedCharts(m.pendingCharts, m.width);
    m.pendingCharts.clear();
  }
  if (reply != nullptr) markChanged(m, *reply);
  refreshTranscript(m);
  // Only a completed reply sends the queue: drainQueue's command returns without the tail and
  // streaming stays true. Every other outcome drops the queue.
  if (!m.messageQueue.empty() && r.completed) return {drainQueue(m), false};
  m.streaming = false;
  m.messageQueue.clear();
  m.status.clear();
  return {{}, true};
}

// Requires a non-empty pendingApprovals and an approvalIndex in range. Removing the selected last
// entry wraps the index: with 3 requests and index 2, the size becomes 2 and the index resets to
// 0.
assistant::ApprovalRequest takeSelectedApproval(TuiModel& m) {
  auto it = m.pendingApprovals.begin() + m.approvalIndex;
  assistant::ApprovalRequest request = std::move(*it);
  m.pendingApprovals.erase(it);
  if (m.approvalIndex >= static_cast<int>(m.pendingApprovals.size())) m.approvalIndex = 0;
  return request;
}

// Keys while approval requests wait. Every key is finished here; a paste has no key name,
// so it is ignored like other text.
Cmd approvalKey(TuiModel& m, const term::Key& key) {
  const std::string name = key.name();
  const int count = static_cast<int>(m.pendingApprovals.size());
  if (name == "y" || name == "Y") {
    assistant::ApprovalRequest request = takeSelectedApproval(m);
    // The status leaves "approval" only once the last request is answered.
    if (m.pendingApprovals.empty()) m.status = "approved";
    return sendApprovalResponse(m.effects.client, std::move(request), true, m.streamGeneration);
  }
  if (name == "n" || name == "N") {
    assistant::ApprovalRequest request = takeSelectedApproval(m);
    if (m.pendingApprovals.empty()) m.status = "denied";
    if (ChatMessage* reply = replyEntry(m)) {
      // The denial note follows any existing reply text after a blank line.
      if (!reply->content.empty()) reply->content += "\n\n";
      reply->content += withoutNul(fmt::format("Tool `{}` was denied by user.", request.toolName));
      markChanged(m, *reply);
      refreshTranscript(m);
    }
    return sendApprovalResponse(m.effects.client, std::move(request), false, m.streamGeneration);
  }
  if (name == "a" || name == "A") {
    std::vector<Cmd> cmds;
    // Each request is moved into its command, so the vector is cleared afterwards and not reused.
    for (assistant::ApprovalRequest& request : m.pendingApprovals)
      cmds.push_back(sendApprovalResponse(m.effects.client, std::move(request), true, m.streamGeneration));
    m.pendingApprovals.clear();
    m.approvalIndex = 0;
    m.status = "approved";
    return Cmd::batch(std::move(cmds));
  }
  if (name == "tab") {
    // count is at least 1 here, because this function runs only while approvals are pending. With
    // 3 requests, index 2 goes to 0.
    m.approvalIndex = (m.approvalIndex + 1) % count;
    return {};
  }
  if (name == "shift+tab") {
    // Adding count - 1 keeps the operand non-negative: index 0 with 3 requests gives 2.
    m.approvalIndex = (m.approvalIndex + count - 1) % count;
    return {};
  }
  if (name == "enter") return handleQueueOrSend(m);
  if (name == "alt+enter") return m.streaming ? handleSteer(m) : handleSubmit(m);
  return {};
}

// Keys outside approval mode (and those search did not consume).
Handled normalKey(TuiModel& m, const term::Key& key) {
  // toTail passes the key on to the input widget, as for ordinary typing.
  const Handled toTail{{}, true};
  const std::string name = key.name();
  // While streaming Ctrl+C cancels. When idle it quits on blank input, and otherwise clears the
  // input and leaves history browsing.
  if (name == "ctrl+c") {
    if (m.streaming) {
      cancelExchange(m);
      return {};
    }
    if (inputBlank(m)) return {Cmd::quit()};
    m.input.reset();
    if (m.history) m.history->reset();
    return {};
  }
  if (name == "ctrl+d") return {Cmd::quit()};
  if (name == "ctrl+g") return {composeInEditor(m)};
  if (name == "enter") return {m.streaming ? handleQueueOrSend(m) : handleSubmit(m)};
  if (name == "alt+enter") return {m.streaming ? handleSteer(m) : handleSubmit(m)};
  if (name == "ctrl+r") {
    // Without an enabled history, Ctrl+R goes on to the input widget like any other key.
    if (!m.history || !m.history->enabled()) return toTail;
    m.searchActive = true;
    m.searchQuery.clear();
    m.searchMatch.clear();
    // The search starts at the history length, past its entries, and keeps the typed text in
    // searchDraft.
    m.searchIndex = m.history->len();
    m.searchDraft = m.input.value();
    return {};
  }
  if (name == "esc") {
    if (!m.streaming) return toTail;
    cancelExchange(m);
    return {};
  }
  if (name == "up") {
    // Blank input recalls the newest queued message before any history. The layout is redone
    // because the queue's rows shrink.
    if (!m.messageQueue.empty() && inputBlank(m)) {
      std::string newest = std::move(m.messageQueue.back());
      m.messageQueue.pop_back();
      setInput(m, newest);
      recalcLayout(m);
      return {};
    }
    // History is walked only from blank input or while already browsing. Otherwise Up goes on to
    // the input widget.
    if (m.history && (inputBlank(m) || m.history->browsing())) {
      if (auto text = m.history->prev(m.input.value())) {
        setInput(m, *text);
        return {};
      }
    }
    return toTail;
  }
  if (name == "down") {
    if (m.history) {
      // When history gives nothing, Down goes on to the input widget.
      if (auto text = m.history->next()) {
        setInput(m, *text);
        return {};
      }
    }
    return toTail;
  }
  return toTail;
}

// The common tail: the input widget and the viewport see the message.
Cmd tail(TuiModel& m, const tui::Msg& msg, Cmd kept) {
  // Recomputed on every message from the current height: 30 rows give 10, and 2 rows give 1.
  m.input.setHeight(std::max(m.height / 3, 1));
  Cmd inputCmd = m.input.update(msg);
  recalcLayout(m);
  scrollTranscript(m, msg);
  return tui::batch(std::move(kept), std::move(inputCmd));
}

// For messages that end before the tail: approvals, queued messages and the status line
// come and go with them too, and take their rows from the transcript.
Cmd laidOut(TuiModel& m, Cmd cmd) {
  // Before the first window size there are no dimensions to lay out.
  if (m.ready) recalcLayout(m);
  return cmd;
}

}  // namespace

Cmd sendApprovalResponse(std::shared_ptr<assistant::Client> client, assistant::ApprovalRequest request, bool approved,
                         int generation) {
  return Cmd::run([client = std::move(client), request = std::move(request), approved,
                   generation](std::stop_token stop) -> tui::Msg {
    // Without a client the command yields an empty message and sends nothing.
    if (!client) return {};
    auto sent =
        assistant::submitApproval(client->getBaseURL(), client->getToken(), request.id, request.chatID, approved,
                                  request.tenantID, request.userID, stop, base::Deadline::after(kApprovalTimeout));
    // The error carries the generation in which the decision was sent, so it is dropped once a
    // newer exchange runs.
    if (!sent) return ApprovalErrorMsg{sent.error(), generation};
    if (approved) return StatusUpdateMsg{"working", generation};
    return {};
  });
}

// The events of the reply being streamed (those of an earlier exchange are
// dropped): the command to keep when `msg` was one, else nothing.
std::optional<Cmd> streamEvent(TuiModel& m, tui::Msg& msg) {
  // Read once, so every comparison below uses the same value.
  const int current = m.streamGeneration;
  Cmd kept;
  if (auto* cancelMsg = msg.as<StreamCancelFuncMsg>()) {
    // The current stop function is kept for Ctrl+C, Esc or a failure. One of an older generation
    // is called at once so its abandoned thread stops.
    if (cancelMsg->generation == current) {
      m.effects.cancelStream = std::move(cancelMsg->cancel);
    } else if (cancelMsg->cancel) {
      cancelMsg->cancel();
    }
  } else if (const auto* errorMsg = msg.as<StreamErrorMsg>()) {
    if (errorMsg->generation == current) {
      // Unlike an approval failure, a stream error replaces any partial reply text.
      failExchange(m, errorMsg->err.message);
      if (ChatMessage* reply = replyEntry(m)) {
        reply->content = withoutNul("Error: " + errorMsg->err.message);
        markChanged(m, *reply);
      }
      refreshTranscript(m);
    }
  } else if (const auto* approvalError = msg.as<ApprovalErrorMsg>()) {
    if (approvalError->generation == current) {
      // A streaming reply ends as with any failure; a finished one stays finished. Either
      // way the reply keeps its text and the error follows it.
      if (m.streaming) {
        failExchange(m, approvalError->err.message);
      } else {
        m.errMsg = approvalError->err.message;
      }
      if (ChatMessage* reply = replyEntry(m)) {
        if (!reply->content.empty()) reply->content += "\n\n";
        reply->content += withoutNul("Error: " + approvalError->err.message);
        markChanged(m, *reply);
      }
      refreshTranscript(m);
    }
  } else if (const auto* chunk = msg.as<TextChunkMsg>()) {
    if (chunk->generation == current) {
      if (ChatMessage* reply = replyEntry(m)) {
        // A chunk that does not continue the last text is set apart by kReplySeparator, e.g. "A"
        // then "B" gives "A\n\nB". A continuing first chunk has nothing to join and is added as
        // is.
        if (!reply->content.empty() && !chunk->append) reply->content += kReplySeparator;
        reply->content += withoutNul(chunk->text);
        markChanged(m, *reply);
        refreshTranscript(m);
      }
    }
  } else if (const auto* statusMsg = msg.as<StatusUpdateMsg>()) {
    if (statusMsg->generation == current) m.status = statusMsg->state;
  } else if (const auto* toolCall = msg.as<ToolCallMsg>()) {
    if (toolCall->generation == current) m.status = "tool:" + toolCall->name;
  } else if (auto* chartMsg = msg.as<ChartDataMsg>()) {
    if (chartMsg->generation == current) m.pendingCharts.push_back(std::move(chartMsg->data));
  } else if (auto* approval = msg.as<ApprovalRequestMsg>()) {
    if (approval->generation == current) {
      // Only the first request of a batch notifies; later ones join the pending list quietly.
      if (m.pendingApprovals.empty()) kept = notifyIfAway(m, "Approval needed: " + approval->request.toolName);
      m.pendingApprovals.push_back(std::move(approval->request));
      m.status = "approval";
    }
  } else if (const auto* startMsg = msg.as<StreamStartMsg>()) {
    if (startMsg->generation == current) {
      m.streaming = true;
      m.status = "working";
      m.pendingCharts.clear();
      // Starts a tick chain. Ticks are handled only while streaming, so the chain ends with the
      // reply.
      kept = m.spinner.tick();
    }
  } else {
    // Not a stream event: update goes on with its own cases.
    return std::nullopt;
  }
  return kept;
}

Cmd update(TuiModel& m, tui::Msg msg) {
  const int current = m.streamGeneration;
  Cmd kept;

  // Stream events always end in tail, carrying any command they kept.
  if (std::optional<Cmd> streamed = streamEvent(m, msg)) return tail(m, msg, std::move(*streamed));
  if (const auto* entry = msg.as<ChatMessage>()) {
    // Added as a new entry at the end of the transcript, with NUL bytes removed.
    m.messages.push_back(ChatMessage{entry->role, withoutNul(entry->content)});
    refreshTranscript(m);
  } else if (msg.is<tui::widgets::SpinnerTickMsg>()) {
    // Ticks that arrive when no reply streams are not forwarded, so no further tick is scheduled.
    if (m.streaming) kept = m.spinner.update(msg);
  } else if (const auto* completeMsg = msg.as<StreamCompleteMsg>()) {
    if (completeMsg->generation == current) {
      Handled ended = endReply(m, completeMsg->result);
      // Only a completed reply records the exchange and sends the away notification.
      if (completeMsg->result.completed)
        ended.cmd = tui::batch(std::move(ended.cmd), recordExchange(m), notifyIfAway(m, "Reply ready"));
      if (!ended.toTail) return laidOut(m, std::move(ended.cmd));
      kept = std::move(ended.cmd);
    }
  } else if (const auto* key = msg.as<tui::KeyMsg>()) {
    m.lastKeyAt = std::chrono::steady_clock::now();
    // Approvals come before search, so y answers a request even while a search is open.
    if (m.picker.active) return resumePickerKey(m, *key);
    if (!m.pendingApprovals.empty()) return laidOut(m, approvalKey(m, *key));
    // A key consumed by search ends here, without the tail.
    if (m.searchActive && handleSearchKey(m, *key)) return {};
    Handled handled = normalKey(m, *key);
    if (!handled.toTail) return laidOut(m, std::move(handled.cmd));
  } else if (const auto* size = msg.as<tui::WindowSizeMsg>()) {
    setWindowSize(m, size->width, size->height);
  } else if (const auto* focus = msg.as<tui::FocusMsg>()) {
    // Focus changes need no layout and skip the tail.
    m.focus = focus->focused ? Focus::focused : Focus::unfocused;
    return {};
  } else if (auto* copied = msg.as<ClipboardDoneMsg>()) {
    addNotice(m, std::move(copied->notice));
    return laidOut(m, Cmd::write(std::move(copied->escape)));
  } else if (const auto* edited = msg.as<EditorDoneMsg>()) {
    editorDone(m, *edited);
    return laidOut(m, {});
  } else if (auto* note = msg.as<NotificationMsg>()) {
    // A notification only writes its escape sequence; the model is unchanged.
    return Cmd::write(std::move(note->escape));
  } else if (auto* opened = msg.as<ResumeOpenedMsg>()) {
    resumeOpened(m, *opened);
    return laidOut(m, {});
  } else if (std::optional<Handled> tunnelMsg = updateTunnel(m, msg)) {
    if (!tunnelMsg->toTail) return laidOut(m, std::move(tunnelMsg->cmd));
    kept = std::move(tunnelMsg->cmd);
  }
  return tail(m, msg, std::move(kept));
}

}  // namespace chat
