#pragma once
// Drawing the chat screen: the whole screen as one string (`view`), one transcript entry,
// and the pieces around the transcript. Pure: it reads the model and returns strings. UI
// thread only; nothing here fails.
//
// Around it: styles.h (the style table and widget set-up), layout.h (the rows each part
// gets), transcript.h (the rendered transcript kept in the viewport), search_keys.h (the
// keys of reverse history search).
#include "chat/model.h"
#include "chat/styles.h"

#include "chart/chart_data.h"

#include <string>
#include <string_view>
#include <vector>

namespace chat {

// The screen: "Initializing..." until the first window size, then header, transcript,
// status, approval prompts, queue, input box (or search prompt) and help line.
std::string view(const TuiModel& m);

// The status line, approval prompts and queued messages drawn between the transcript and
// the input box, each line ended by a line feed (empty when none is shown).
std::string renderBelowTranscript(const TuiModel& m);

// The transcript text: every message rendered and joined by a line feed, or the hint line
// when there are none.
std::string renderMessages(const std::vector<ChatMessage>& messages, int width);
// One message: its label, a line feed, the body (assistant Markdown at width - 4, charts
// behind the marker verbatim; anything else, and an assistant text in Format::verbatim,
// line by line as written, wrapped at `width`) and a line feed.
std::string renderMessage(std::string_view role, std::string_view content, int width,
                          ChatMessage::Format format = ChatMessage::Format::markdown);

// The text appended for `charts` in a terminal `terminalWidth` wide: the marker, then the
// charts, each max(W - 8, 40) x 12, back to back.
std::string renderAttachedCharts(const std::vector<chart::ChartData>& charts, int terminalWidth);

std::string renderHeader(std::string_view contextID, std::string_view instanceName, std::string_view instanceURL,
                         bool tunnelRunning, bool daemonRunning, int width, const std::vector<std::string>& tools);
std::string renderStatus(std::string_view status, std::string_view spinnerFrame);
// The selected request's row is wrapped at `width` cells (when at least 1), so that all of
// what is being approved and its [y]/[n] stay visible; the other rows are one row each.
std::string renderApprovalPrompts(const std::vector<assistant::ApprovalRequest>& requests, int selected, int width = 0);
std::string renderQueue(const std::vector<std::string>& queue, int width);
std::string renderSearchPrompt(std::string_view query, std::string_view match, int width);
// The key help under the input box. When it is wider than `width` (0: no limit), pieces go
// in this order until it fits: search, /help, edit queue, interrupt, cancel/quit; the first
// key, /tunnel and the queue length stay, and what still does not fit is cut with "…".
std::string renderHelp(bool tunnelRunning, bool streaming, int queued, int width = 0);

// The first `bytes` bytes of `text`, shortened to the last whole UTF-8 character.
std::string_view cutBytes(std::string_view text, std::size_t bytes);

}  // namespace chat
