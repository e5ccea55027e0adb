#pragma once
// Drawing the chat screen: the whole screen as one string (`view`), the layout of the
// input box and the transcript, the transcript itself (rendered message by message and
// cached, so a streamed chunk renders one message again, not the conversation), the pieces
// around it, and the keys of reverse history search. UI thread only; nothing here fails.
#include "chat/model.h"

#include "chart/chart_data.h"
#include "style/style.h"
#include "tui/msg.h"

#include <string>
#include <string_view>
#include <vector>

namespace chat {

// The chat's styles, built once.
struct Styles {
  style::Style title, headerInfo, userLabel, assistantLabel, activeStatus, error, success, inputBox, hint, toolStatus,
      rule, approvalDetail, approval, approvalTool, approveKey, queue, approvalMarker, approvalDim;
  // Made where they are used in the original design; kept here so they are built once too.
  style::Style searchPrefix, searchNoMatch, searchHighlight, spinner;
};
const Styles& styles();

// The input widget as the chat uses it: placeholder "Type your message...", focused, at most
// 4096 characters, 80 x 1, no line numbers and no prompt, Enter never inserts a line break,
// plain cursor-line and prompt styles.
tui::widgets::TextArea newInput();
// The activity spinner: eight braille frames (each followed by a space), one every 100 ms,
// in the accent colour.
tui::widgets::Spinner newSpinner();

// The screen: "Initializing..." until the first window size, then header, transcript,
// status, approval prompts, queue, input box (or search prompt) and help line.
std::string view(const TuiModel& m);

// A window size arrived: keeps it, sizes the viewport (W) and the input (W - 4), lays the
// screen out, renders the transcript at the new width, scrolls it to the bottom and marks
// the model ready.
void setWindowSize(TuiModel& m, int width, int height);

// Sets the input's and the transcript's heights from the terminal size, the input text and
// the rows drawn below the transcript. A transcript scrolled to its end stays there.
void recalcLayout(TuiModel& m);
// The status line, approval prompts and queued messages drawn between the transcript and
// the input box, each line ended by a line feed (empty when none is shown).
std::string renderBelowTranscript(const TuiModel& m);
// Rows `text` takes in an input `width` cells wide: per line, floor(cells / width) + 1;
// the sum clamped to 1..maxHeight. 1 when width < 1.
int calcInputHeight(std::string_view text, int width, int maxHeight);

// The transcript width: W - 4, at least 1.
int transcriptWidth(const TuiModel& m);
// Puts the transcript, rendered at transcriptWidth, into the viewport, keeping the scroll
// position where it can. Only messages whose role, text or width changed since the last
// call are rendered again, and only the viewport lines from the first changed message on
// are replaced. Messages before the one that was last at the previous call are compared by
// role, size and the bytes at both ends (see TuiModel::messages).
void renderTranscript(TuiModel& m);
// renderTranscript, then scrolls to the bottom.
void refreshTranscript(TuiModel& m);
// Forgets the rendered transcript: the next rendering renders every message.
void invalidateTranscript(TuiModel& m);

// The transcript text: every message rendered and joined by a line feed, or the hint line
// when there are none.
std::string renderMessages(const std::vector<ChatMessage>& messages, int width);
// One message: its label, a line feed, the body (assistant Markdown at width - 4, charts
// behind the marker verbatim; anything else wrapped at `width`) and a line feed.
std::string renderMessage(std::string_view role, std::string_view content, int width);

// When charts are pending and the last message is the assistant's: renders each at
// max(W - 8, 40) x 12, appends the marker and the charts to that message and empties the
// list. Otherwise nothing changes. Returns whether charts were attached.
bool attachPendingCharts(TuiModel& m);
// The text appended for `charts` in a terminal `terminalWidth` wide: the marker, then the
// charts back to back.
std::string renderAttachedCharts(const std::vector<chart::ChartData>& charts, int terminalWidth);

std::string renderHeader(std::string_view contextID, std::string_view instanceName, std::string_view instanceURL,
                         bool tunnelRunning, bool daemonRunning, int width, const std::vector<std::string>& tools);
std::string renderStatus(std::string_view status, std::string_view spinnerFrame);
// The selected request's row is wrapped at `width` cells (when at least 1), so that all of
// what is being approved and its [y]/[n] stay visible; the other rows are one row each.
std::string renderApprovalPrompts(const std::vector<assistant::ApprovalRequest>& requests, int selected, int width = 0);
std::string renderQueue(const std::vector<std::string>& queue, int width);
std::string renderSearchPrompt(std::string_view query, std::string_view match, int width);
std::string renderHelp(bool tunnelRunning, bool streaming, int queued);

// One key while reverse search is on. Returns true when the key was used up; false when
// the match was accepted and the key must still be handled as an ordinary key.
bool handleSearchKey(TuiModel& m, const tui::KeyMsg& key);

// The first `bytes` bytes of `text`, shortened to the last whole UTF-8 character.
std::string_view cutBytes(std::string_view text, std::size_t bytes);

}  // namespace chat
