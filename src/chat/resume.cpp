/*
 * Runs the resume list and records conversations for it. openResumePicker fills the picker from
 * stored entries, and resumePickerKey edits the filter and the selection over visibleChoices.
 * Enter starts lookUp, which checks the id and fetches its transcript inside a command. The
 * resulting ResumeOpenedMsg is handled by resumeOpened, which either drops a gone choice or closes
 * the list and loads the conversation into the model. renderResumePicker draws the list while it
 * is open, and recordExchange stores the current conversation after an exchange.
 */
#include "chat/resume.h"

#include "assistant/chats.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/screen.h"
#include "chat/styles.h"
#include "chat/transcript.h"
#include "chat/transfer.h"
#include "chat/view.h"
#include "config/config.h"
#include "style/width.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace chat {
namespace {

// Looking a chosen conversation up: generous, but bounded.
constexpr auto kLookupTimeout = std::chrono::seconds(60);

// Only ASCII letters change; the cast to unsigned char keeps bytes above 127 valid for tolower.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The current time in UTC with second precision; strftime's return value gives the exact number of
// bytes written.
std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// "2026-01-02 15:04" in local time, or the text as recorded when it is not a time.
std::string shownTime(const std::string& rfc3339) {
  auto t = config::parseRFC3339(rfc3339);
  if (!t) return rfc3339;
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm));
}

// Whether a failed lookup means the conversation is gone, rather than that the server could
// not be reached this time.
bool meansGone(const base::Error& err) {
  switch (err.code) {
    case base::Errc::network:
    case base::Errc::timedOut:
    case base::Errc::cancelled:
    case base::Errc::unavailable: return false;
    // Any other code counts as gone, so the choice is dropped from the list.
    default: return true;
  }
}

// Keeps the selection on a visible choice: selected 5 with 3 visible becomes 2, and with none
// visible it becomes 0.
void clampSelection(ResumePicker& p) {
  const int count = static_cast<int>(visibleChoices(p).size());
  p.selected = count == 0 ? 0 : std::clamp(p.selected, 0, count - 1);
}

// Marks the list as opening and clears the old notice, then returns the command. A failed check
// sets error and gone. A successful check followed by a failed fetch still counts as valid, with
// fetchError set.
tui::Cmd lookUp(TuiModel& m, std::string contextID) {
  m.picker.opening = true;
  m.picker.notice.clear();
  return tui::Cmd::run([client = m.effects.client, contextID = std::move(contextID)](std::stop_token stop) -> tui::Msg {
    ResumeOpenedMsg out;
    out.contextID = contextID;
    if (!client) {
      out.error = "no connection to the server";
      return out;
    }
    if (auto valid = client->validateContext(contextID, stop, base::Deadline::after(kLookupTimeout)); !valid) {
      out.error = valid.error().message;
      out.gone = meansGone(valid.error());
      return out;
    }
    out.valid = true;
    auto stored = fetchTranscript(*client, contextID, stop, base::Deadline::after(kLookupTimeout));
    if (!stored) {
      out.fetchError = stored.error().message;
    } else {
      out.messages = std::move(*stored);
    }
    return out;
  });
}

}  // namespace

// Replaces the whole picker, so any earlier filter, selection and notice are gone; it opens only
// when at least one entry exists.
void openResumePicker(TuiModel& m, const std::vector<config::ChatEntry>& entries) {
  m.picker = ResumePicker{};
  for (const config::ChatEntry& e : entries) m.picker.choices.push_back(ResumeChoice{e.contextID, e.updated, e.title});
  m.picker.active = !m.picker.choices.empty();
}

// The filter is trimmed and lowercased, and an empty filter lets everything through. The pointers
// point into picker.choices and are only good until that list changes.
std::vector<const ResumeChoice*> visibleChoices(const ResumePicker& picker) {
  std::vector<const ResumeChoice*> out;
  const std::string filter = lowerAscii(base::trimSpace(picker.filter));
  for (const ResumeChoice& c : picker.choices) {
    if (filter.empty() || lowerAscii(c.title).find(filter) != std::string::npos ||
        lowerAscii(c.contextID).find(filter) != std::string::npos)
      out.push_back(&c);
  }
  return out;
}

tui::Cmd resumePickerKey(TuiModel& m, const tui::KeyMsg& key) {
  ResumePicker& p = m.picker;
  const std::string name = key.name();
  // Quitting works even while a lookup is in flight; every other key waits for it.
  if (name == "ctrl+c" || name == "ctrl+d") return tui::Cmd::quit();
  if (p.opening) return {};  // wait for the lookup
  if (name == "esc") {
    p = ResumePicker{};
    return {};
  }
  if (name == "up") {
    p.selected = std::max(p.selected - 1, 0);
    return {};
  }
  if (name == "down") {
    p.selected += 1;
    clampSelection(p);
    return {};
  }
  if (name == "enter") {
    const auto visible = visibleChoices(p);
    if (visible.empty()) return {};
    // Filter edits reset the selection to 0 and removals clamp it, so it indexes the visible list
    // here.
    return lookUp(m, visible[static_cast<std::size_t>(p.selected)]->contextID);
  }
  if (name == "backspace") {
    if (!p.filter.empty()) {
      // Drop the last whole character.
      std::size_t cut = p.filter.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(p.filter[cut]) & 0xC0) == 0x80) --cut;
      // For "né" (bytes n, C3, A9), cut starts on A9, a continuation byte, steps back to C3 and
      // leaves "n".
      p.filter.resize(cut);
      p.selected = 0;
    }
    return {};
  }
  if (key.isText()) {
    for (char c : key.text)
      if (c != '\n' && c != '\r' && c != '\t') p.filter += c;
    p.selected = 0;
  }
  return {};
}

void resumeOpened(TuiModel& m, ResumeOpenedMsg& opened) {
  ResumePicker& p = m.picker;
  // A result that arrives after the list was closed changes nothing.
  if (!p.active) return;
  p.opening = false;
  if (!opened.valid) {
    if (opened.gone) {
      std::erase_if(p.choices, [&](const ResumeChoice& c) { return c.contextID == opened.contextID; });
      // The stored entry is forgotten only when recording is on, and the outcome is ignored; the
      // choice leaves the list either way.
      if (m.recordChats) (void)config::forgetChat(config::ChatOwner{m.instanceName, m.instanceURL}, opened.contextID);
      p.notice = fmt::format("Removed from the list, as the server no longer has it: {}", opened.error);
    } else {
      p.notice = fmt::format("That conversation could not be opened: {}", opened.error);
    }
    clampSelection(p);
    return;
  }
  p = ResumePicker{};
  m.contextID = opened.contextID;
  m.messages = std::move(opened.messages);
  // The old index pointed into the replaced transcript, so no reply target is kept.
  m.replyIndex = -1;
  if (!opened.fetchError.empty()) addNotice(m, "Could not load conversation history: " + opened.fetchError);
  refreshTranscript(m);
}

std::string renderResumePicker(const TuiModel& m) {
  const Styles& st = styles();
  const ResumePicker& p = m.picker;
  // Row arithmetic assumes at least 20 cells, even on a narrower terminal.
  const int width = std::max(m.width, 20);
  std::string out =
      renderHeader(m.contextID, m.instanceName, m.instanceURL, m.tunnel.running, m.tunnel.daemonRunning, m.width, {});
  out += '\n';
  out += st.assistantLabel.render("Resume a conversation");
  out += '\n';
  out += st.searchPrefix.render("Filter: ") + style::truncate(p.filter, std::max(width - 9, 1), "…");
  out += '\n';
  const auto visible = visibleChoices(p);
  // Rows for the list: the screen less the header (2), the title and filter lines, the
  // notice and the key help.
  const int rows = std::max(m.height - 7, 3);
  const int count = static_cast<int>(visible.size());
  // Scrolls just far enough to keep the selection on screen. With 5 rows, 20 choices and selection
  // 7, first is 3 and rows 3 to 7 show; with selection 2, first is 0.
  const int first = std::clamp(p.selected - rows + 1, 0, std::max(count - rows, 0));
  if (visible.empty())
    out += st.hint.render(p.choices.empty() ? "  No conversations left." : "  Nothing matches.") + '\n';
  for (int i = first; i < std::min(count, first + rows); ++i) {
    const ResumeChoice& c = *visible[static_cast<std::size_t>(i)];
    const std::string when = shownTime(c.updated);
    // Only the first 8 bytes of the id are shown.
    const std::string id(cutBytes(c.contextID, 8));
    const std::string title = c.title.empty() ? std::string("(no title)") : c.title;
    // At width 80, with a 16-cell time and an 8-byte id, the title gets 80 - 8 - 16 - 8 = 48
    // cells, and never fewer than 8.
    const int titleRoom = std::max(width - 4 - 2 - style::displayWidth(when) - 2 - style::displayWidth(id), 8);
    std::string cut = style::truncate(title, titleRoom, "…");
    // Padding to titleRoom keeps the time and id columns aligned across rows.
    cut += std::string(static_cast<std::size_t>(std::max(titleRoom - style::displayWidth(cut), 0)), ' ');
    const std::string row = cut + "  " + when + "  " + id;
    if (i == p.selected) {
      out += st.approvalMarker.render("▸ ") + st.approval.render(row);
    } else {
      out += "  " + row;
    }
    out += '\n';
  }
  // While a lookup runs, its status replaces the notice.
  if (p.opening) {
    out += st.activeStatus.render("Opening the conversation...") + '\n';
  } else if (!p.notice.empty()) {
    out += style::Style(st.error).width(width).render(p.notice) + '\n';
  }
  out += st.hint.render("Enter: resume | Esc: new conversation | Up/Down: choose | type to filter | Ctrl+C: quit");
  return out;
}

// Takes the first user entry that is not local: trimmed, cut at its first line break, trimmed
// again and cut to 200 bytes. "  Hello\nmore" gives "Hello". With no such entry the title is
// empty.
std::string conversationTitle(const std::vector<ChatMessage>& messages) {
  for (const ChatMessage& msg : messages) {
    if (msg.role != "user" || msg.local) continue;
    std::string_view text = base::trimSpace(msg.content);
    text = text.substr(0, text.find('\n'));
    return std::string(cutBytes(base::trimSpace(text), 200));
  }
  return {};
}

tui::Cmd recordExchange(const TuiModel& m) {
  if (!m.recordChats || m.contextID.empty()) return {};
  config::ChatEntry entry;
  entry.instance = m.instanceName;
  // The server URL is stored only when there is no instance name.
  entry.server = m.instanceName.empty() ? m.instanceURL : std::string();
  entry.contextID = m.contextID;
  entry.updated = utcNow();
  entry.title = conversationTitle(m.messages);
  // The entry, with its time taken now, is written when the command runs. A failed write is
  // ignored, and the command returns an empty message.
  return tui::Cmd::run([entry = std::move(entry)]() -> tui::Msg {
    (void)config::recordChat(entry);
    return {};
  });
}

}  // namespace chat
