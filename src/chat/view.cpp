#include "chat/view.h"

#include "base/quote.h"
#include "base/text.h"
#include "chart/chart.h"
#include "markdown/markdown.h"
#include "markdown/printable.h"
#include "style/width.h"
#include "style/wrap.h"

#include <fmt/format.h>

#include <algorithm>

namespace chat {
namespace {

using style::Color;
using style::Style;

constexpr std::string_view kAccent = "#FF6B35";
constexpr std::string_view kGrey = "#6B7280";
constexpr std::string_view kBlue = "#3B82F6";
constexpr std::string_view kAmber = "#F59E0B";
constexpr std::string_view kRed = "#EF4444";
constexpr std::string_view kGreen = "#10B981";
constexpr std::string_view kViolet = "#8B5CF6";

constexpr std::string_view kHint = "Start a conversation by typing a message below.";

Style fg(std::string_view hex) { return Style().foreground(Color::hex(hex)); }

Styles buildStyles() {
  Styles s;
  s.title = fg(kAccent).bold().padding(0, 1);
  s.headerInfo = fg(kGrey).italic();
  s.userLabel = fg(kBlue).bold();
  s.assistantLabel = fg(kAccent).bold();
  s.activeStatus = fg(kAmber).italic();
  s.error = fg(kRed).bold();
  s.success = fg(kGreen);
  s.inputBox = Style().border(style::Border::rounded()).borderForeground(Color::hex(kAccent)).padding(0, 1);
  s.hint = fg(kGrey).italic();
  s.toolStatus = fg(kViolet).italic();
  s.rule = fg(kGrey);
  s.approvalDetail = fg(kAmber);
  s.approval = fg(kAmber).bold();
  s.approvalTool = fg(kViolet).bold();
  s.approveKey = fg(kGreen).bold();
  s.queue = fg(kGrey).italic();
  s.approvalMarker = fg(kAmber).bold();
  s.approvalDim = fg(kGrey);
  s.searchPrefix = fg(kGrey);
  s.searchNoMatch = fg(kRed);
  s.searchHighlight = fg(kAccent);
  s.spinner = fg(kAccent);
  return s;
}

// Characters (UTF-8 sequences; an invalid byte counts as one) in `text`.
std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t len = std::max<std::size_t>(1, base::decodeUtf8(text).length);
    text.remove_prefix(std::min(len, text.size()));
    ++n;
  }
  return n;
}

// Byte offset of the `chars`-th character of `text`.
std::size_t charOffset(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    pos += std::max<std::size_t>(1, base::decodeUtf8(text.substr(pos)).length);
  }
  return std::min(pos, text.size());
}

// `text` without its last character.
void popChar(std::string& text) {
  std::size_t n = text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0x80) --n;
  if (n == 0) {
    text.clear();
    return;
  }
  const std::size_t start = n - 1;
  // A lead byte followed by the continuation bytes that belong to it is one character;
  // stray continuation bytes are removed one at a time.
  if (base::decodeUtf8(std::string_view(text).substr(start)).length == text.size() - start) {
    text.erase(start);
  } else {
    text.pop_back();
  }
}

// Text from the server (tool names, approval descriptions, a context id, the user messages
// of a resumed conversation) drawn outside the Markdown renderer: control characters are
// shown as their pictures, so that an escape sequence can neither hide nor restyle any part
// of an approval prompt or of the transcript.
std::string oneLine(std::string_view text) {
  std::string out = markdown::printableText(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

// A plain message body: control characters as pictures, tabs expanded.
std::string plainText(std::string_view text) {
  const std::string printable = markdown::printableText(text);
  std::string out;
  out.reserve(printable.size());
  std::string_view rest = printable;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    markdown::appendTabsExpanded(out, rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string joinLines(const std::vector<RenderedMessage>& entries, std::size_t from) {
  std::size_t size = 0;
  for (std::size_t i = from; i < entries.size(); ++i) size += entries[i].text.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (i > from) out.push_back('\n');
    out += entries[i].text;
  }
  return out;
}

int countLines(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Whether `entry` was rendered from `message`: compared whole, or (`whole` false, for
// messages the chat no longer edits) by role, size and the bytes at both ends.
bool sameMessage(const RenderedMessage& entry, const ChatMessage& message, bool whole) {
  constexpr std::size_t kEnds = 32;
  const std::string& a = entry.content;
  const std::string& b = message.content;
  if (a.size() != b.size() || entry.role != message.role) return false;
  if (whole || a.size() <= 2 * kEnds) return a == b;
  return a.compare(0, kEnds, b, 0, kEnds) == 0 && a.compare(a.size() - kEnds, kEnds, b, b.size() - kEnds, kEnds) == 0;
}

void fillEntry(RenderedMessage& entry, const ChatMessage& message, int width) {
  entry.role = message.role;
  entry.content = message.content;
  entry.text = renderMessage(message.role, message.content, width);
  entry.lines = countLines(entry.text);
}

}  // namespace

const Styles& styles() {
  static const Styles s = buildStyles();
  return s;
}

std::string_view cutBytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

tui::widgets::TextArea newInput() {
  tui::widgets::TextArea input;
  input.setPlaceholder("Type your message...");
  input.focus();
  input.setCharLimit(4096);
  input.setWidth(80);
  input.setHeight(1);
  input.setShowLineNumbers(false);
  input.setPrompt("");
  input.setInsertNewline(false);
  tui::widgets::TextAreaStyles plain;
  plain.placeholder = fg(kGrey);
  input.setFocusedStyle(plain);
  input.setBlurredStyle(plain);
  return input;
}

tui::widgets::Spinner newSpinner() {
  tui::widgets::Spinner spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100));
  spinner.setStyle(styles().spinner);
  return spinner;
}

// ---- Layout ----

int calcInputHeight(std::string_view text, int width, int maxHeight) {
  if (width < 1) return 1;
  int rows = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    rows += style::displayWidth(line) / width + 1;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::max(1, std::min(rows, maxHeight));
}

void recalcLayout(TuiModel& m) {
  const int inputRows = m.searchActive ? 1 : calcInputHeight(m.input.value(), m.width - 4, std::max(m.height / 3, 1));
  m.input.setHeight(inputRows);
  // Besides the header (2), the input box (inputRows + 2) and the help line, the screen has
  // room for one status line; approval prompts and queued messages take rows from the
  // transcript, so that the header stays on the screen.
  const std::string below = renderBelowTranscript(m);
  const int belowRows = static_cast<int>(std::count(below.begin(), below.end(), '\n'));
  const bool following = m.viewport.atBottom();
  m.viewport.setHeight(std::max(m.height - inputRows - 5 - std::max(belowRows, 1), 3));
  if (following) {
    m.viewport.gotoBottom();
  } else {
    m.viewport.setYOffset(m.viewport.yOffset());
  }
}

void setWindowSize(TuiModel& m, int width, int height) {
  m.width = width;
  m.height = height;
  m.viewport.setWidth(std::max(width, 1));
  m.input.setWidth(std::max(width - 4, 1));
  recalcLayout(m);
  refreshTranscript(m);
  m.ready = true;
}

// ---- Transcript ----

int transcriptWidth(const TuiModel& m) { return std::max(m.width - 4, 1); }

std::string renderMessage(std::string_view role, std::string_view content, int width) {
  width = std::max(width, 1);
  const Styles& st = styles();
  std::string out = role == "user" ? st.userLabel.render("You") : st.assistantLabel.render("Assistant");
  out.push_back('\n');
  if (role == "assistant" && !content.empty()) {
    const std::size_t marker = content.find(kChartMarker);
    const std::string_view text = content.substr(0, marker);
    const std::string_view charts =
        marker == std::string_view::npos ? std::string_view() : content.substr(marker + kChartMarker.size());
    if (!text.empty()) {
      bool rendered = false;
      if (auto renderer = markdown::markdownRenderer(std::max(width - 4, 1), "dark")) {
        if (auto md = renderer->render(text)) {
          out += base::trimSpace(*md);
          rendered = true;
        }
      }
      if (!rendered) out += plainText(text);
    }
    if (!charts.empty()) {
      out += "\n\n";
      out += charts;
    }
  } else {
    out += Style().width(width).render(plainText(content));
  }
  out.push_back('\n');
  return out;
}

std::string renderMessages(const std::vector<ChatMessage>& messages, int width) {
  if (messages.empty()) return styles().hint.render(kHint);
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back('\n');
    out += renderMessage(messages[i].role, messages[i].content, width);
  }
  return out;
}

void renderTranscript(TuiModel& m) {
  const int width = transcriptWidth(m);
  TranscriptCache& cache = m.transcript;
  std::vector<RenderedMessage>& entries = cache.entries;
  const std::vector<ChatMessage>& messages = m.messages;

  if (messages.empty()) {
    entries.clear();
    cache.width = width;
    m.viewport.setContent(renderMessages(messages, width));
    return;
  }
  if (cache.width != width || entries.empty()) {
    // Everything again: a new width, or the first messages after the hint.
    entries.assign(messages.size(), RenderedMessage{});
    for (std::size_t i = 0; i < messages.size(); ++i) fillEntry(entries[i], messages[i], width);
    cache.width = width;
    cache.replyIndex = m.replyIndex;
    m.viewport.setContent(joinLines(entries, 0));
    return;
  }

  // The first message that differs from what was rendered. The chat appends messages and
  // changes the last one or the reply; those, and the ones that were so at the last
  // rendering, are compared whole. The others are checked by size and their first and last
  // bytes only, so that a chunk costs the same in a long conversation as in a short one.
  const std::size_t common = std::min(entries.size(), messages.size());
  const std::size_t lastRendered = entries.size() - 1;
  const int lastReply = cache.replyIndex;
  cache.replyIndex = m.replyIndex;
  auto whole = [&](std::size_t i) {
    const int index = static_cast<int>(i);
    return i >= lastRendered || index == lastReply || index == m.replyIndex;
  };
  std::size_t first = 0;
  while (first < common && sameMessage(entries[first], messages[first], whole(first))) ++first;
  if (first == messages.size() && first == entries.size()) return;  // nothing changed

  const std::size_t oldCount = entries.size();
  entries.resize(messages.size());
  for (std::size_t i = first; i < messages.size(); ++i) {
    // Past the first change, an entry whose message is unchanged keeps its rendering.
    if (i < oldCount && i > first && sameMessage(entries[i], messages[i], whole(i))) continue;
    fillEntry(entries[i], messages[i], width);
  }
  if (first == messages.size()) {
    // Only removals at the end: the remaining text is already in place.
    m.viewport.setContent(joinLines(entries, 0));
    return;
  }
  int line = 0;
  for (std::size_t i = 0; i < first; ++i) line += entries[i].lines;
  m.viewport.setContentFrom(line, joinLines(entries, first));
}

void invalidateTranscript(TuiModel& m) { m.transcript = TranscriptCache{}; }

void refreshTranscript(TuiModel& m) {
  renderTranscript(m);
  m.viewport.gotoBottom();
}

// ---- Charts ----

std::string renderAttachedCharts(const std::vector<chart::ChartData>& charts, int terminalWidth) {
  std::string out(kChartMarker);
  const int width = std::max(terminalWidth - 8, 40);
  for (const chart::ChartData& data : charts) out += chart::renderChart(data, width, 12);
  return out;
}

bool attachPendingCharts(TuiModel& m) {
  if (m.pendingCharts.empty() || m.messages.empty() || m.messages.back().role != "assistant") return false;
  m.messages.back().content += renderAttachedCharts(m.pendingCharts, m.width);
  m.pendingCharts.clear();
  return true;
}

// ---- Pieces around the transcript ----

std::string renderHeader(std::string_view contextID, std::string_view instanceName, std::string_view instanceURL,
                         bool tunnelRunning, bool daemonRunning, int width, const std::vector<std::string>& tools) {
  const Styles& st = styles();
  std::string_view url = instanceURL;
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  std::string shownURL(url);
  if (shownURL.size() > 30) shownURL = std::string(cutBytes(url, 27)) + "...";

  std::vector<std::string> parts;
  if (!instanceName.empty() && !shownURL.empty()) {
    parts.push_back(fmt::format("instance: {} ({})", instanceName, shownURL));
  } else if (!instanceName.empty() || !shownURL.empty()) {
    parts.push_back(fmt::format("instance: {}", instanceName.empty() ? std::string_view(shownURL) : instanceName));
  }
  if (!contextID.empty()) parts.push_back(fmt::format("context: {}", oneLine(cutBytes(contextID, 8))));
  if (tunnelRunning && !tools.empty()) parts.push_back(fmt::format("tunnel: {}", fmt::join(tools, ", ")));
  if (daemonRunning) parts.emplace_back("daemon: running");

  const std::string info =
      parts.empty() ? std::string() : st.headerInfo.render(fmt::format("{}", fmt::join(parts, " | ")));
  std::string rule;
  for (int i = 0; i < std::max(width, 1); ++i) rule += "─";
  return fmt::format("{}  {}\n{}", st.title.render("Tesmiro Assistant"), info, st.rule.render(rule));
}

std::string renderStatus(std::string_view status, std::string_view frame) {
  const Styles& st = styles();
  if (status == "working") return st.activeStatus.render(fmt::format("{} Working...", frame));
  if (status == "thinking") return st.activeStatus.render(fmt::format("{} Thinking...", frame));
  if (status.starts_with("tool:"))
    return st.toolStatus.render(fmt::format("{} Using {}...", frame, oneLine(status.substr(5))));
  if (status == "tool") return st.toolStatus.render(fmt::format("{} Using tool...", frame));
  if (status == "error") return st.error.render("Error occurred");
  if (status == "completed") return st.success.render("Completed");
  if (status == "approval") return st.approval.render(fmt::format("{} Waiting for approval...", frame));
  if (status == "approved") return st.success.render(fmt::format("{} Approved, continuing...", frame));
  if (status == "denied") return st.error.render("Denied - tool execution skipped");
  return {};
}

std::string renderApprovalPrompts(const std::vector<assistant::ApprovalRequest>& requests, int selected, int width) {
  const Styles& st = styles();
  std::string out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string tool = oneLine(requests[i].toolName);
    const std::string description = oneLine(requests[i].description);
    if (i) out.push_back('\n');
    if (static_cast<int>(i) == selected) {
      std::string row = st.approvalMarker.render("▸ ");
      row += st.approval.render("Approve");
      row += " ";
      row += st.approvalTool.render(tool);
      if (!description.empty()) {
        row += " - ";
        row += st.approvalDetail.render(description);
      }
      row += "? ";
      row += st.approveKey.render("[y]");
      row += "/";
      row += st.error.render("[n]");
      out += width >= 1 && style::displayWidth(row) > width ? style::wrap(row, width) : row;
    } else {
      out += st.approvalDim.render("  Approve ");
      out += st.approvalDim.render(tool);
      if (!description.empty()) {
        out += st.approvalDim.render(" - ");
        out += st.approvalDim.render(description);
      }
    }
  }
  if (requests.size() > 1) {
    out.push_back('\n');
    out += st.hint.render(fmt::format("  Tab: cycle ({}/{}) | a: approve all", selected + 1, requests.size()));
  }
  return out;
}

std::string renderQueue(const std::vector<std::string>& queue, int width) {
  const Styles& st = styles();
  std::string out;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::string prefix = fmt::format("  {}. ", i + 1);
    std::string message = oneLine(queue[i]);
    const int room = std::max(width - 6, 20) - static_cast<int>(prefix.size());
    if (room > 0 && static_cast<std::size_t>(room) < message.size()) {
      message = std::string(cutBytes(message, static_cast<std::size_t>(room - 1))) + "…";
    }
    if (i) out.push_back('\n');
    out += st.queue.render(prefix + message);
  }
  return out;
}

std::string renderSearchPrompt(std::string_view query, std::string_view match, int width) {
  const Styles& st = styles();
  const std::string prefix = st.searchPrefix.render(fmt::format("(search: {}) ", query));
  if (match.empty() && !query.empty()) return prefix + st.searchNoMatch.render("[no match]");

  // The prompt has one row: a multi-line entry is shown with its line feeds as spaces.
  std::string shown = oneLine(match);
  const int room = width - style::displayWidth(prefix);
  if (room > 0 && room < style::displayWidth(shown)) shown = style::truncate(shown, room - 1, "…");
  if (query.empty()) return prefix + shown;

  std::size_t pos = std::string::npos;
  std::size_t len = 0;
  if (hasUpper(query)) {
    pos = shown.find(query);
    len = query.size();
  } else {
    const std::string lowered = toLower(shown);
    const std::size_t at = lowered.find(toLower(query));
    if (at != std::string::npos) {
      // Lower-casing keeps one character for one character; map the position back.
      pos = charOffset(shown, charCount(std::string_view(lowered).substr(0, at)));
      len = charOffset(std::string_view(shown).substr(pos), charCount(query));
    }
  }
  if (pos == std::string::npos) return prefix + shown;
  return prefix + shown.substr(0, pos) + st.searchHighlight.render(shown.substr(pos, len)) + shown.substr(pos + len);
}

std::string renderHelp(bool tunnelRunning, bool streaming, int queued) {
  std::string text;
  if (!streaming) {
    text = "Enter: send";
  } else if (queued > 0) {
    text = "Enter: queue | Alt+Enter: interrupt | Up: edit queue";
  } else {
    text = "Enter: queue | Alt+Enter: interrupt";
  }
  text += " | Ctrl+R: search | Ctrl+C: cancel/quit | /help | ";
  text += tunnelRunning ? "/tunnel ●" : "/tunnel";
  if (queued > 0) text += fmt::format(" [{} queued]", queued);
  return styles().hint.render(text);
}

// ---- The screen ----

std::string renderBelowTranscript(const TuiModel& m) {
  std::string out;
  if (!m.status.empty() && (m.streaming || m.status == "approved" || m.status == "denied")) {
    out += renderStatus(m.status, m.spinner.view());
    out.push_back('\n');
  }
  if (!m.pendingApprovals.empty()) {
    out += renderApprovalPrompts(m.pendingApprovals, m.approvalIndex, m.width);
    out.push_back('\n');
  }
  if (!m.messageQueue.empty()) {
    out += renderQueue(m.messageQueue, m.width);
    out.push_back('\n');
  }
  return out;
}

std::string view(const TuiModel& m) {
  if (!m.ready) return "Initializing...";
  const Styles& st = styles();
  std::vector<std::string> tools;
  if (m.tunnel.filesystemEnabled) tools.emplace_back("fs");
  if (m.tunnel.terminalEnabled) tools.emplace_back("term");

  std::string out = renderHeader(m.contextID, m.instanceName, m.instanceURL, m.tunnel.running, m.tunnel.daemonRunning,
                                 m.width, tools);
  out.push_back('\n');
  out += m.viewport.view();
  out.push_back('\n');
  out += renderBelowTranscript(m);
  // The box is this wide with its blank column on each side; the border adds one more.
  const int boxWidth = std::max(m.width - 2, 20);
  // The search prompt gets the room inside the blank columns, so that a cut match keeps
  // the box one row high.
  const std::string inside =
      m.searchActive ? renderSearchPrompt(m.searchQuery, m.searchMatch, boxWidth - 2) : m.input.view();
  out += Style(st.inputBox).width(boxWidth).render(inside);
  out.push_back('\n');
  out += renderHelp(m.tunnel.running, m.streaming, static_cast<int>(m.messageQueue.size()));
  return out;
}

// ---- Reverse history search ----

namespace {

void leaveSearch(TuiModel& m, const std::string& text) {
  m.input.setValue(text);
  m.input.cursorEnd();
  m.searchActive = false;
  recalcLayout(m);
}

void acceptSearch(TuiModel& m) {
  if (!m.searchMatch.empty()) {
    if (m.history && m.searchIndex >= 0 && m.searchIndex <= m.history->len()) {
      m.history->seekTo(m.searchIndex, m.searchDraft);
    }
    leaveSearch(m, m.searchMatch);
  } else {
    leaveSearch(m, m.searchDraft);
  }
}

void searchFrom(TuiModel& m, int before) {
  const int count = m.history ? m.history->len() : 0;
  std::optional<History::Hit> hit;
  if (m.history && !m.searchQuery.empty()) hit = m.history->search(m.searchQuery, before);
  if (hit) {
    m.searchMatch = std::move(hit->text);
    m.searchIndex = hit->index;
  } else {
    m.searchMatch.clear();
    m.searchIndex = count;
  }
}

// Typed text for the query: what a key adds, control characters left out.
std::string typedText(const tui::KeyMsg& key) {
  std::string out;
  std::string_view text = key.text;
  while (!text.empty()) {
    const base::Utf8Decoded d = base::decodeUtf8(text);
    const std::size_t len = std::max<std::size_t>(1, d.length);
    if (d.length > 0 && d.cp >= 0x20 && d.cp != 0x7F && !(d.cp >= 0x80 && d.cp < 0xA0)) out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace

bool handleSearchKey(TuiModel& m, const tui::KeyMsg& key) {
  const std::string name = key.name();
  const int count = m.history ? m.history->len() : 0;
  if (name == "enter") {
    acceptSearch(m);
    return true;
  }
  if (name == "ctrl+r") {
    if (m.history && !m.searchQuery.empty()) {
      if (auto hit = m.history->search(m.searchQuery, m.searchIndex)) {
        m.searchMatch = std::move(hit->text);
        m.searchIndex = hit->index;
      }
    }
    return true;
  }
  if (name == "esc" || name == "ctrl+c" || name == "ctrl+g") {
    leaveSearch(m, m.searchDraft);
    return true;
  }
  if (name == "backspace") {
    if (m.searchQuery.empty()) return true;
    popChar(m.searchQuery);
    if (!m.searchQuery.empty()) {
      searchFrom(m, count);
    } else {
      m.searchMatch.clear();
      m.searchIndex = count;
    }
    return true;
  }
  if (key.code == term::KeyCode::runes && !key.ctrl && !key.alt && !key.text.empty()) {
    const std::string typed = typedText(key);
    if (typed.empty()) return true;
    m.searchQuery += typed;
    searchFrom(m, m.searchMatch.empty() ? count : m.searchIndex + 1);
    return true;
  }
  acceptSearch(m);
  return false;
}

}  // namespace chat
