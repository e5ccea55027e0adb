#pragma once
// Getting text out of the chat: /copy puts a reply (or its last code block) on the user's
// clipboard, /export writes the conversation to a Markdown file. Both answer with a notice
// and send nothing to the server. Notices, and the answers the chat gives itself (/help,
// /tunnel), are not part of the conversation and are skipped by both.
#include "chat/model.h"
#include "chat/notices.h"
#include "tui/cmd.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// A message of the conversation itself: from the user or the assistant, not a notice and
// not one of the chat's own answers.
bool inConversation(const ChatMessage& msg);

// The Markdown source of an assistant message: the part before any chart.
std::string_view replySource(std::string_view content);

// The content of the last fenced code block (``` or ~~~) in `markdown`; an unclosed block
// runs to the end. nullopt when there is none.
std::optional<std::string> lastCodeBlock(std::string_view markdown);

// What /copy with `args` ("", "N" or "code") takes from the transcript: the text and how
// the notice names it ("the last reply", "the 3rd last reply", "the last code block"), or
// the reason nothing can be copied.
struct CopyPick {
  std::string text;
  std::string what;
  std::string error;  // non-empty: nothing to copy, and why
};
CopyPick pickForCopy(const std::vector<ChatMessage>& messages, std::string_view args);

// "1,234".
std::string groupedNumber(std::size_t n);

// The conversation as Markdown: a title, the conversation id ("new" when there is none),
// the instance and the time, then every user and assistant message in order under a
// heading of its own.
std::string exportMarkdown(const std::vector<ChatMessage>& messages, std::string_view contextID,
                           std::string_view instanceName, std::string_view instanceURL,
                           std::chrono::system_clock::time_point now);

// tesmiro-chat-<first 8 characters of the context id, or "new">-<YYYYMMDD-HHMMSS>.md, in
// local time.
std::string defaultExportName(std::string_view contextID, std::chrono::system_clock::time_point now);

// "~" and "~/..." on the home directory; anything else as it is.
std::filesystem::path expandHome(std::string_view path);

// Writes `text` to `path` atomically with permission 0600 (through a temporary file in the
// same directory). An existing file is replaced only with Overwrite::yes; otherwise the
// error says it exists. Returns the absolute path written.
enum class Overwrite { no, yes };
base::Result<std::filesystem::path> writeExport(const std::filesystem::path& path, std::string_view text,
                                                Overwrite overwrite);

// The clipboard was set, or the escape that sets it is ready to be written.
struct ClipboardDoneMsg {
  std::string escape;  // for the terminal; empty when a program took the text
  std::string notice;
};

// /copy and /export with what followed the command word (trimmed).
tui::Cmd handleCopy(TuiModel& m, std::string_view args);
void handleExport(TuiModel& m, std::string_view args);

}  // namespace chat
