/*
 * Draws the chat screen as strings read from a TuiModel. `view` stacks the header, the viewport's
 * transcript, the status, approval and queue block, the input box or search prompt, and the key
 * help line. Server text drawn outside the Markdown renderer goes through oneLine or plainText, so
 * control characters show as pictures. An assistant Markdown message is split at kChartMarker: the
 * text before it is rendered, and the charts after it (the text renderAttachedCharts builds) are
 * appended as they are. Widths are clamped, so a zero or negative window width still gives output.
 */
#include "chat/view.h"

#include "chat/resume.h"

#include "base/quote.h"
#include "base/text.h"
#include "chart/chart.h"
#include "markdown/markdown.h"
#include "markdown/printable.h"
#include "style/palette.h"
#include "style/width.h"
#include "style/wrap.h"

#include <fmt/format.h>

#include <algorithm>

namespace chat {
namespace {

using style::Style;

// Shown in place of the transcript while there are no messages.
constexpr std::string_view kHint = "Start a conversation by typing a message below.";

// Characters (UTF-8 sequences; an invalid byte counts as one) in `text`.
std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    // The max with 1 makes the loop advance even when decodeUtf8 reports a zero length. The min
    // keeps a sequence cut short at the end from overrunning the text. For example, "aé" (bytes 61
    // C3 A9) counts as 2.
    const std::size_t len = std::max<std::size_t>(1, base::decodeUtf8(text).length);
    text.remove_prefix(std::min(len, text.size()));
    ++n;
  }
  return n;
}

// Byte offset of the `chars`-th character of `text`.
std::size_t charOffset(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  // Stops at the end of the text, so asking for more characters than exist gives text.size(). For
  // example, charOffset("aéb", 2) is 3.
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    pos += std::max<std::size_t>(1, base::decodeUtf8(text.substr(pos)).length);
  }
  return std::min(pos, text.size());
}

// Text from the server (tool names, approval descriptions, a context id, the user messages
// of a resumed conversation) drawn outside the Markdown renderer: control characters are
// shown as their pictures, so that an escape sequence can neither hide nor restyle any part
// of an approval prompt or of the transcript.
std::string oneLine(std::string_view text) {
  std::string out = markdown::printableText(text);
  // Line feeds and tabs become spaces, so the result always takes one row.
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
  // Tabs are expanded one line at a time and the line feeds are kept. The piece after the last
  // line feed ends the loop, so a trailing line feed leaves an empty last piece.
  for (;;) {
    const std::size_t nl = rest.find('\n');
    markdown::appendTabsExpanded(out, rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string_view cutBytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// ---- Transcript ----

std::string renderMessage(std::string_view role, std::string_view content, int width, ChatMessage::Format format) {
  // Clamped so that the width - 4 below and Style::width never see zero or less.
  width = std::max(width, 1);
  const Styles& st = styles();
  // Notices have no label: the body is drawn in the hint style, wrapped at the width.
  if (role == kNoticeRole) return Style(st.hint).width(width).render(plainText(content)) + "\n";
  std::string out = role == "user" ? st.userLabel.render("You") : st.assistantLabel.render("Assistant");
  out.push_back('\n');
  // Only non-empty assistant Markdown goes to the renderer. User text, verbatim assistant text and
  // empty content take the plain wrapped branch.
  if (role == "assistant" && !content.empty() && format == ChatMessage::Format::markdown) {
    // With no marker, substr(0, npos) is the whole content and charts stays empty.
    const std::size_t marker = content.find(kChartMarker);
    const std::string_view text = content.substr(0, marker);
    const std::string_view charts =
        marker == std::string_view::npos ? std::string_view() : content.substr(marker + kChartMarker.size());
    if (!text.empty()) {
      bool rendered = false;
      if (auto renderer =
              markdown::markdownRenderer(std::max(width - 4, 1), style::backgroundName(style::background()))) {
        if (auto md = renderer->render(text)) {
          out += base::trimSpace(*md);
          rendered = true;
        }
      }
      if (!rendered) out += plainText(text);
    }
    if (!charts.empty()) {
      // A blank line separates the text from the charts.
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
  // With no messages, the result is the hint alone, with no trailing line feed.
  if (messages.empty()) return styles().hint.render(kHint);
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each message already ends in a line feed, so this extra one leaves a blank line between
    // messages.
    if (i) out.push_back('\n');
    out += renderMessage(messages[i].role, messages[i].content, width, messages[i].format);
  }
  return out;
}

// ---- Charts ----

std::string renderAttachedCharts(const std::vector<chart::ChartData>& charts, int terminalWidth) {
  std::string out(kChartMarker);
  // A 100-column terminal gives charts 92 wide; a 30-column one still gives 40.
  const int width = std::max(terminalWidth - 8, 40);
  for (const chart::ChartData& data : charts) out += chart::renderChart(data, width, 12);
  return out;
}

// ---- Pieces around the transcript ----

std::string renderHeader(std::string_view contextID, std::string_view instanceName, std::string_view instanceURL,
                         bool tunnelRunning, bool daemonRunning, int width, const std::vector<std::string>& tools) {
  const Styles& st = styles();
  std::string_view url = instanceURL;
  // Only the scheme is dropped. A URL over 30 bytes becomes its first 27 bytes (whole characters
  // only) plus "...".
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  std::string shownURL(url);
  if (shownURL.size() > 30) shownURL = std::string(cutBytes(url, 27)) + "...";

  std::vector<std::string> parts;
  if (!instanceName.empty() && !shownURL.empty()) {
    parts.push_back(fmt::format("instance: {} ({})", instanceName, shownURL));
  } else if (!instanceName.empty() || !shownURL.empty()) {
    // Only one of name and URL is known, so that one is shown without parentheses.
    parts.push_back(fmt::format("instance: {}", instanceName.empty() ? std::string_view(shownURL) : instanceName));
  }
  // At most the first 8 bytes of the context id are shown.
  if (!contextID.empty()) parts.push_back(fmt::format("context: {}", oneLine(cutBytes(contextID, 8))));
  // Tool names are listed only while the tunnel runs.
  if (tunnelRunning && !tools.empty()) parts.push_back(fmt::format("tunnel: {}", fmt::join(tools, ", ")));
  if (daemonRunning) parts.emplace_back("daemon: running");

  const std::string info =
      parts.empty() ? std::string() : st.headerInfo.render(fmt::format("{}", fmt::join(parts, " | ")));
  std::string rule;
  // The rule is one box-drawing character per column, and at least one.
  for (int i = 0; i < std::max(width, 1); ++i) rule += "─";
  return fmt::format("{}  {}\n{}", st.title.render("Tesmiro Assistant"), info, st.rule.render(rule));
}

std::string renderStatus(std::string_view status, std::string_view frame) {
  const Styles& st = styles();
  if (status == "working") return st.activeStatus.render(fmt::format("{} Working...", frame));
  if (status == "thinking") return st.activeStatus.render(fmt::format("{} Thinking...", frame));
  // The tool name is whatever follows "tool:", cleaned to one line.
  if (status.starts_with("tool:"))
    return st.toolStatus.render(fmt::format("{} Using {}...", frame, oneLine(status.substr(5))));
  if (status == "tool") return st.toolStatus.render(fmt::format("{} Using tool...", frame));
  if (status == "error") return st.error.render("Error occurred");
  if (status == "completed") return st.success.render("Completed");
  if (status == "approval") return st.approval.render(fmt::format("{} Waiting for approval...", frame));
  if (status == "approved") return st.success.render(fmt::format("{} Approved, continuing...", frame));
  if (status == "denied") return st.error.render("Denied - tool execution skipped");
  // Any other status draws nothing.
  return {};
}

std::string renderApprovalPrompts(const std::vector<assistant::ApprovalRequest>& requests, int selected, int width) {
  const Styles& st = styles();
  std::string out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string tool = oneLine(requests[i].toolName);
    const std::string description = oneLine(requests[i].description);
    if (i) out.push_back('\n');
    // Only the row whose index equals `selected` is drawn bright. A value outside the range leaves
    // every row dim.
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
      // Only the bright row is wrapped, and only when it is wider than a positive width.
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
    // The position is shown counting from 1.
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
    // Room is counted in bytes. With width 40 and prefix "  1. " (5 bytes), room is 34 - 5 = 29. A
    // width under 26 is treated as 26, giving 20 before the prefix.
    const int room = std::max(width - 6, 20) - static_cast<int>(prefix.size());
    if (room > 0 && static_cast<std::size_t>(room) < message.size()) {
      // Cut to room - 1 bytes, leaving a place for the ellipsis.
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
  // A query with no match shows only the marker, not the match text.
  if (match.empty() && !query.empty()) return prefix + st.searchNoMatch.render("[no match]");

  // The prompt has one row: a multi-line entry is shown with its line feeds as spaces.
  std::string shown = oneLine(match);
  const int room = width - style::displayWidth(prefix);
  // Here room is in display cells; the cut keeps room - 1 cells and adds "…".
  if (room > 0 && room < style::displayWidth(shown)) shown = style::truncate(shown, room - 1, "…");
  if (query.empty()) return prefix + shown;

  std::size_t pos = std::string::npos;
  std::size_t len = 0;
  // An upper-case letter in the query makes the search case-sensitive; otherwise both sides are
  // lower-cased.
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
  // Only the matched span is highlighted; the text around it keeps its plain form.
  return prefix + shown.substr(0, pos) + st.searchHighlight.render(shown.substr(pos, len)) + shown.substr(pos + len);
}

std::string renderHelp(bool tunnelRunning, bool streaming, int queued, int width) {
  // The pieces in order; those with a rank are dropped, lowest rank first, while the line
  // is wider than the window. The first key, the tunnel and the queue length always stay.
  struct Piece {
    std::string text;
    int dropRank;  // 0: never dropped
  };
  std::vector<Piece> pieces;
  pieces.push_back({streaming ? "Enter: queue" : "Enter: send", 0});
  if (streaming) pieces.push_back({" | Alt+Enter: interrupt", 4});
  if (streaming && queued > 0) pieces.push_back({" | Up: edit queue", 3});
  pieces.push_back({" | Ctrl+R: search", 1});
  pieces.push_back({" | Ctrl+C: cancel/quit", 5});
  pieces.push_back({" | /help", 2});
  pieces.push_back({tunnelRunning ? " | /tunnel ●" : " | /tunnel", 0});
  if (queued > 0) pieces.push_back({fmt::format(" [{} queued]", queued), 0});

  auto join = [&pieces] {
    std::string text;
    for (const Piece& p : pieces) text += p.text;
    return text;
  };
  std::string text = join();
  // Ranks are dropped one at a time while the line is too wide. For example, when streaming, the
  // search piece goes first, then /help, edit queue, interrupt and cancel/quit. A width of 0 skips
  // dropping.
  for (int rank = 1; rank <= 5 && width > 0 && style::displayWidth(text) > width; ++rank) {
    std::erase_if(pieces, [rank](const Piece& p) { return p.dropRank == rank; });
    text = join();
  }
  // When even the rank-0 pieces do not fit, the line is cut to the width with "…".
  if (width > 0) text = style::truncate(text, width, "…");
  return styles().hint.render(text);
}

// ---- The screen ----

std::string renderBelowTranscript(const TuiModel& m) {
  std::string out;
  // The status is shown while streaming, and also just after an approval or a denial.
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
  // Until the model is ready, nothing else is drawn.
  if (!m.ready) return "Initializing...";
  // An active resume picker takes the whole screen.
  if (m.picker.active) return renderResumePicker(m);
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
  out += renderHelp(m.tunnel.running, m.streaming, static_cast<int>(m.messageQueue.size()), m.width);
  return out;
}

}  // namespace chat
