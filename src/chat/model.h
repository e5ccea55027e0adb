#pragma once
// The chat screen's data: the model record the update loop changes and the view draws,
// the in-chat tunnel's state, one transcript entry, and every message the chat's update
// loop receives besides the runtime's own (keys, window sizes, spinner ticks).
//
// All of these are plain records. The model is owned by the runtime's update thread; other
// threads (stream threads, approval and tunnel commands) only ever build messages and send
// them through `program`. Every message of an exchange carries that exchange's generation
// so that the update loop can drop the late messages of an abandoned exchange.
#include "assistant/client.h"
#include "assistant/types.h"
#include "base/error.h"
#include "chart/chart_data.h"
#include "chat/history.h"
#include "chat/transcript.h"
#include "tui/cmd.h"
#include "tui/program.h"
#include "tui/widgets/spinner.h"
#include "tui/widgets/textarea.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// Stops something running on another thread (an exchange, the in-chat tunnel). Safe to call
// while that thread runs; calling it twice is harmless.
using StopFn = std::function<void()>;

// The in-chat tunnel's log file; dropping the last holder closes it.
using LogFile = std::shared_ptr<std::FILE>;

// Role of a notice: what /copy, /export, the editor and the resume list report. Drawn in the
// hint style, never sent, never receives a reply's text.
inline constexpr std::string_view kNoticeRole{"notice"};

// Who a transcript entry is from: "user", "assistant" or kNoticeRole, kept in two bytes
// rather than a string of its own (a resumed conversation may hold a hundred thousand
// entries). It is written, read and compared as its name. Any other name is kept too (in a
// table shared by the whole program); past 65,535 distinct names they all read as "".
class Role {
 public:
  Role() = default;
  // Implicit, so that an entry is written as {"user", text}.
  Role(std::string_view name);
  Role(const char* name) : Role(std::string_view(name)) {}
  Role(const std::string& name) : Role(std::string_view(name)) {}

  std::string_view name() const;
  operator std::string_view() const { return name(); }

  bool operator==(const Role& other) const = default;
  bool operator==(std::string_view other) const { return name() == other; }
  bool operator==(const std::string& other) const { return name() == other; }
  bool operator==(const char* other) const { return name() == other; }
  friend std::ostream& operator<<(std::ostream& out, const Role& role) { return out << role.name(); }

 private:
  std::uint16_t id_ = 0;
};

// One transcript entry.
struct ChatMessage {
  Role role;  // "user", "assistant" or "notice"
  // The text. An assistant message may end in pre-rendered charts behind kChartMarker.
  std::string content;
  // Moves on with every change the chat makes to the entry (markChanged), so that the
  // transcript renders again exactly the entries whose revision it has not rendered yet.
  // 0: an entry the transcript has not seen.
  std::uint64_t revision = 0;
  // How an assistant entry's text is drawn: as Markdown (replies), or line by line as
  // written (texts of the chat's own laid out in lines, such as the /help text).
  enum class Format : std::uint8_t { markdown, verbatim };
  Format format = Format::markdown;
  // An answer the chat gave itself (/help, /tunnel): not part of the conversation, so
  // /copy and /export skip it.
  bool local = false;
  // Two entries are equal when they show the same; the revision is bookkeeping.
  bool operator==(const ChatMessage& other) const {
    return role == other.role && content == other.content && format == other.format && local == other.local;
  }
};

// Between the texts of one reply (separate messages of the assistant): a blank line, so
// each reads as its own Markdown paragraph or block, while streaming and once finished.
inline constexpr std::string_view kReplySeparator{"\n\n"};

// Separates an assistant reply's Markdown from the charts appended to it when the reply
// ended: line feed, line feed, NUL, "CHART", NUL, line feed. Reply text from the server
// never holds a NUL (dropped when stored), so it cannot forge the marker.
inline constexpr std::string_view kChartMarker{"\n\n\0CHART\0\n", 10};

// Reply text as it may be stored in a message: every NUL byte dropped.
inline std::string withoutNul(std::string text) {
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  return text;
}

// The in-chat tunnel.
struct TunnelState {
  bool running = false;            // started and not stopped
  bool starting = false;           // a start command is in flight
  bool filesystemEnabled = false;  // the filesystem tool is wanted
  bool terminalEnabled = false;    // the terminal tool is wanted
  std::string instanceName;        // from --instance; may be empty
  bool verbose = false;            // log the tunnel to a file
  bool daemonRunning = false;      // the background tunnel service was found running
  // Tag of the latest start issued; a start that completes under an older tag was
  // superseded and is dropped.
  int startTag = 0;
};

// The chat's handles on work that runs outside the update loop: the assistant client the
// exchanges and approvals use, the sender through which other threads post messages into
// the program, and what stops the threads the chat started. Only the update thread uses
// them; the chat command reads them once more after the program ended.
struct Effects {
  std::shared_ptr<assistant::Client> client;
  tui::Sender program;  // sends messages into the running program; empty until set
  StopFn cancelStream;  // stops the current exchange's stream thread; empty when none
  StopFn cancelTunnel;  // stops the running in-chat tunnel; empty when none
  LogFile tunnelLog;    // the verbose log of the running tunnel; empty when none
};

// Whether the terminal window has the focus, as far as focus reports tell.
enum class Focus { unknown, focused, unfocused };

// One conversation offered by the resume list.
struct ResumeChoice {
  std::string contextID;
  std::string updated;  // RFC 3339, as recorded
  std::string title;
};

// The list `chat --resume` opens over the screen.
struct ResumePicker {
  bool active = false;
  std::vector<ResumeChoice> choices;  // newest first
  std::string filter;                 // typed so far
  int selected = 0;                   // among the choices the filter lets through
  bool opening = false;               // a chosen conversation is being looked up
  std::string notice;                 // what happened to the last choice, or empty
};

// The chat screen. UI thread only.
struct TuiModel {
  // The transcript, oldest first. An entry edited in place goes through markChanged;
  // appended entries and an emptied list are seen by the transcript on their own.
  std::vector<ChatMessage> messages;
  std::uint64_t lastRevision = 0;  // the newest revision given to an entry
  // The conversation id sent with each request; empty for a new conversation; taken from
  // each ended exchange that reports one.
  std::string contextID;
  std::string instanceName;  // shown in the header
  std::string instanceURL;   // shown in the header
  // Key of the status line: "working", "tool:" + a tool name, "approval", "approved",
  // "denied", "completed", "error", a state text from the server, or empty.
  std::string status;
  bool streaming = false;                                    // an exchange is running
  std::string errMsg;                                        // text of the last failed exchange; kept, not drawn
  std::vector<chart::ChartData> pendingCharts;               // charts of the running exchange
  std::vector<assistant::ApprovalRequest> pendingApprovals;  // in arrival order
  int approvalIndex = 0;                  // the selected pending request; within the list when not empty
  std::vector<std::string> messageQueue;  // typed while a reply streams, oldest first
  // The transcript entry that receives the current exchange's reply; -1 when none. Notices
  // appended while a reply streams come after it and never receive its text.
  int replyIndex = -1;
  int streamGeneration = 0;        // generation of the current exchange
  tui::widgets::TextArea input;    // the message being typed
  TranscriptView viewport;         // the transcript as far as it is in view
  tui::widgets::Spinner spinner;   // activity indicator
  int timeout = 0;                 // seconds each exchange may take
  Effects effects;                 // client, program sender, stop functions
  std::optional<History> history;  // none when the history is switched off
  bool searchActive = false;       // reverse history search is on
  std::string searchQuery;         // search text typed so far
  std::string searchMatch;         // current match, or empty
  int searchIndex = 0;             // history index of the match, or the number of entries
  std::string searchDraft;         // input text when the search began
  TunnelState tunnel;
  int width = 80;  // terminal size in cells
  int height = 24;
  bool ready = false;  // a window size has arrived

  // Notify when a reply completes or an approval is asked while the window has no focus.
  bool notify = false;
  Focus focus = Focus::unknown;
  std::chrono::steady_clock::time_point lastKeyAt = std::chrono::steady_clock::now();
  bool composing = false;  // the editor has the terminal
  // Record each completed exchange in the local list of conversations (chats.yaml), under
  // the instance name, or the server URL when there is none.
  bool recordChats = false;
  ResumePicker picker;
};

// Marks `message` (an entry of m.messages) changed, after an in-place edit, so that the
// transcript renders it again.
inline void markChanged(TuiModel& m, ChatMessage& message) { message.revision = ++m.lastRevision; }

// The entry receiving the current exchange's reply, or nullptr when there is none (or it
// is no longer an assistant entry).
inline ChatMessage* replyEntry(TuiModel& m) {
  if (m.replyIndex < 0 || m.replyIndex >= static_cast<int>(m.messages.size())) return nullptr;
  ChatMessage& entry = m.messages[static_cast<std::size_t>(m.replyIndex)];
  return entry.role == "assistant" ? &entry : nullptr;
}

// What handling one message came to: the command to issue next and whether the message
// still goes on to the update loop's common tail (the input and viewport widgets).
struct Handled {
  tui::Cmd cmd;
  bool toTail = false;
};

// Messages of the chat. Stream messages carry the generation of their exchange.

struct DaemonStatusMsg {
  bool running = false;
};
struct TunnelStartRequestMsg {};
struct TunnelStartedMsg {
  StopFn cancel;
  LogFile logFile;
  int tag = 0;   // the start's TunnelState::startTag
  tui::Cmd run;  // runs the tunnel until cancelled; issued only when the start is kept
};
struct TunnelStoppedMsg {};
struct TunnelErrorMsg {
  base::Error err;
  int tag = 0;  // the start's TunnelState::startTag
};
struct StreamStartMsg {
  int generation = 0;
};
struct StreamCancelFuncMsg {
  StopFn cancel;
  int generation = 0;
};
struct TextChunkMsg {
  std::string text;
  int generation = 0;
  // A further chunk of the text shown last: joined to it without a separator.
  bool append = false;
};
struct ToolCallMsg {
  std::string name;
  int generation = 0;
};
struct StatusUpdateMsg {
  std::string state;
  int generation = 0;
};
struct ApprovalRequestMsg {
  assistant::ApprovalRequest request;
  int generation = 0;
};
struct ChartDataMsg {
  chart::ChartData data;
  int generation = 0;
};
struct StreamCompleteMsg {
  assistant::StreamResult result;
  int generation = 0;
};
struct StreamErrorMsg {
  base::Error err;
  int generation = 0;
};
// An approval decision could not be submitted.
struct ApprovalErrorMsg {
  base::Error err;
  int generation = 0;
};

}  // namespace chat
