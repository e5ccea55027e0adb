/*
 * Implements the /copy and /export commands. For /copy, pickForCopy filters the transcript down to
 * assistant replies that hold text, then takes either the N-th last one or its last fenced code
 * block; handleCopy returns a command whose function picks a clipboard route, tries an external
 * clipboard program and otherwise builds a terminal escape, answering with a ClipboardDoneMsg. For
 * /export, exportMarkdown builds the document, defaultExportName or expandHome chooses the path,
 * and writeExport puts it in place through a temporary file that is renamed or hard-linked. Both
 * commands report through addNotice.
 */
#include "chat/transfer.h"

#include "base/process.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/styles.h"
#include "chat/transcript.h"
#include "chat/view.h"
#include "term/clipboard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

namespace chat {
namespace {

// Only ASCII letters change. The cast through unsigned char keeps bytes above 127 valid arguments
// for std::tolower.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the two bytes of "é"
// count as one character.
std::size_t countCharacters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// 11, 12 and 13 end in "th" whatever their last digit: 112 gives "112th", while 22 gives "22nd"
// and 101 gives "101st".
std::string ordinal(int n) {
  const int lastTwo = n % 100;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

// Uses the process's local zone. strftime returns 0 when the result would not fit the 64 bytes,
// and the string is then empty.
std::string localTime(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// RFC 3339 in local time with the zone offset ("+01:00").
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  // %z yields "+0100". The colon goes in before the last two characters, giving "+01:00". The size
  // check skips an empty result from localTime.
  std::string s = localTime(t, "%Y-%m-%dT%H:%M:%S%z");
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// The replies /copy counts: the assistant's answers in the conversation that hold text.
std::vector<const ChatMessage*> replies(const std::vector<ChatMessage>& messages) {
  // The pointers point into `messages` and are valid only while that vector is unchanged. Empty
  // replies and chart-only replies are left out, so N in /copy N counts only replies that have
  // text.
  std::vector<const ChatMessage*> out;
  for (const ChatMessage& msg : messages)
    if (msg.role == "assistant" && inConversation(msg) && !base::trimSpace(replySource(msg.content)).empty())
      out.push_back(&msg);
  return out;
}

// Runs a clipboard program with the text on its standard input. Such programs may stay
// behind to serve the clipboard: their output goes nowhere, so nothing waits for them.
base::Status runClipboardProgram(const std::vector<std::string>& argv, const std::string& text) {
  // The program gets five seconds. A non-zero exit or any other ending besides a failed start
  // reports "<argv[0]> failed", so argv must not be empty.
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = base::currentEnvironment();
  spec.input = text;
  spec.stdoutTo = base::Output::discard;
  spec.stderrTo = base::Output::discard;
  base::ProcessResult r = base::runProcess(spec, std::stop_token{}, base::Deadline::after(std::chrono::seconds(5)));
  if (r.end == base::ProcessEnd::exited && r.exitStatus == 0) return {};
  if (r.end == base::ProcessEnd::startFailed) return base::fail(base::Errc::io, r.error);
  return base::fail(base::Errc::io, fmt::format("{} failed", argv.front()));
}

}  // namespace

bool inConversation(const ChatMessage& msg) { return (msg.role == "user" || msg.role == "assistant") && !msg.local; }

// When there is no chart marker, find returns npos and the whole content is kept.
std::string_view replySource(std::string_view content) { return content.substr(0, content.find(kChartMarker)); }

// Scans line by line with a fence state. An opening fence has at most 3 spaces of indent and 3 or
// more of one fence character. A closing fence uses the same character, is at least as long, and
// has only spaces after it. Each closed block replaces `last`.
std::optional<std::string> lastCodeBlock(std::string_view markdown) {
  std::optional<std::string> last;
  std::optional<std::string> open;  // content of the block being read
  char fenceChar = 0;
  std::size_t fenceLength = 0;
  std::size_t fenceIndent = 0;
  std::size_t at = 0;
  // `<=` lets the final line without a line feed be read, and an empty input is read as one empty
  // line. The break below ends the loop after that line.
  while (at <= markdown.size()) {
    std::size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
    const std::string_view rest = line.substr(indent);
    auto fenceOf = [&](char c) {
      std::size_t n = 0;
      while (n < rest.size() && rest[n] == c) ++n;
      return n;
    };
    if (!open) {
      if (indent < 4 && !rest.empty() && (rest[0] == '`' || rest[0] == '~')) {
        const std::size_t n = fenceOf(rest[0]);
        // A backtick fence's info string may not hold a backtick.
        if (n >= 3 && !(rest[0] == '`' && rest.substr(n).find('`') != std::string_view::npos)) {
          open.emplace();
          fenceChar = rest[0];
          fenceLength = n;
          fenceIndent = indent;
        }
      }
    } else {
      // A run of the other fence character, or a shorter run, is content. Inside "````", the line
      // "```" has n = 3 < 4 and stays in the block.
      const std::size_t n = indent < 4 && !rest.empty() && rest[0] == fenceChar ? fenceOf(fenceChar) : 0;
      if (n >= fenceLength && base::trimSpace(rest.substr(n)).empty()) {
        last = std::move(*open);
        open.reset();
      } else {
        // Content lines lose up to the fence's own indentation.
        std::size_t drop = 0;
        while (drop < fenceIndent && drop < line.size() && line[drop] == ' ') ++drop;
        open->append(line.substr(drop));
        open->push_back('\n');
      }
    }
    if (end == markdown.size()) break;
    at = end + 1;
  }
  // An unclosed block after a closed one replaces it, because it is the later block.
  if (open) last = std::move(*open);
  return last;
}

// "code" matches in any case. Numbers are parsed from `args` as given: from_chars accepts no sign
// or spaces, and a value out of int range sets ec. Both of those give the usage text.
CopyPick pickForCopy(const std::vector<ChatMessage>& messages, std::string_view args) {
  CopyPick pick;
  const auto all = replies(messages);
  const std::string lower = lowerAscii(args);
  if (lower == "code") {
    if (all.empty()) {
      pick.error = "Nothing to copy: there is no reply yet.";
      return pick;
    }
    auto block = lastCodeBlock(replySource(all.back()->content));
    if (!block) {
      pick.error = "Nothing to copy: the last reply has no code block.";
      return pick;
    }
    pick.text = std::move(*block);
    pick.what = "the last code block";
    return pick;
  }
  // With no argument, the last reply is picked.
  int n = 1;
  if (!args.empty()) {
    auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), n);
    if (ec != std::errc() || end != args.data() + args.size() || n < 1) {
      pick.error = "Usage: /copy, /copy N (the N-th last reply) or /copy code (the last code block).";
      return pick;
    }
  }
  // Usage errors are checked before this point, so "/copy 0" on an empty transcript still shows
  // the usage.
  if (all.empty()) {
    pick.error = "Nothing to copy: there is no reply yet.";
    return pick;
  }
  // The singular and plural forms differ: "only 1 reply, not 5" and "only 2 replies, not 3".
  if (n > static_cast<int>(all.size())) {
    pick.error = all.size() == 1 ? fmt::format("Nothing to copy: there is only 1 reply, not {}.", n)
                                 : fmt::format("Nothing to copy: there are only {} replies, not {}.", all.size(), n);
    return pick;
  }
  // Counts from the end. With 2 replies, n = 2 picks all[0], the first reply.
  pick.text = std::string(replySource(all[all.size() - static_cast<std::size_t>(n)]->content));
  pick.what = n == 1 ? "the last reply" : fmt::format("the {} last reply", ordinal(n));
  return pick;
}

std::string groupedNumber(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of 3 digits from itself to the end. For
    // 1234567 (7 digits), commas come before i = 1 (6 left) and i = 4 (3 left), giving
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// User text is trimmed whole, even when it is empty. Assistant text is cut at the chart and
// trimmed. The chat's own answers and notices fail inConversation and are skipped; the user's
// "/help" line itself is kept.
std::string exportMarkdown(const std::vector<ChatMessage>& messages, std::string_view contextID,
                           std::string_view instanceName, std::string_view instanceURL,
                           std::chrono::system_clock::time_point now) {
  std::string out = "# Tesmiro Assistant conversation\n\n";
  out += fmt::format("- Conversation: {}\n", contextID.empty() ? std::string_view("new") : contextID);
  // With both name and URL, the line is "name (url)". With one of them, only that one is shown.
  // With neither, there is no instance line.
  if (!instanceName.empty() && !instanceURL.empty()) {
    out += fmt::format("- Instance: {} ({})\n", instanceName, instanceURL);
  } else if (!instanceName.empty() || !instanceURL.empty()) {
    out += fmt::format("- Instance: {}\n", instanceName.empty() ? instanceURL : instanceName);
  }
  out += fmt::format("- Exported: {}\n", rfc3339Local(now));
  for (const ChatMessage& msg : messages) {
    if (!inConversation(msg)) continue;
    const bool user = msg.role == "user";
    const std::string_view text = base::trimSpace(user ? std::string_view(msg.content) : replySource(msg.content));
    if (!user && text.empty()) continue;  // a reply that never came
    out += user ? "\n## You\n\n" : "\n## Assistant\n\n";
    out += text;
    out += '\n';
  }
  return out;
}

std::string defaultExportName(std::string_view contextID, std::chrono::system_clock::time_point now) {
  // Every byte that is not alphanumeric, '-' or '_' becomes '_'. For example, "../x" becomes
  // "___x", so no separator or dot from the server can reach the path.
  std::string id = contextID.empty() ? std::string("new") : std::string(cutBytes(contextID, 8));
  // The id comes from the server: keep it to characters that belong in a file name.
  for (char& c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
  return fmt::format("tesmiro-chat-{}-{}.md", id, localTime(now, "%Y%m%d-%H%M%S"));
}

// "~user" forms are left as they are. Plain "~" joins an empty string to HOME, which gives HOME
// with a trailing separator. Without HOME, or with an empty HOME, the path is returned as given.
std::filesystem::path expandHome(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
      return std::filesystem::path(home) / std::string(path.substr(std::min<std::size_t>(2, path.size())));
  }
  return std::filesystem::path(std::string(path));
}

base::Result<std::filesystem::path> writeExport(const std::filesystem::path& path, std::string_view text,
                                                Overwrite overwrite) {
  std::error_code ec;
  // Made absolute and normalized so that the messages, the temporary file's directory and the
  // returned path all use the same full path. A relative name resolves against the current
  // directory.
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) return base::fail(base::Errc::io, fmt::format("{}: {}", path.string(), ec.message()));
  target = target.lexically_normal();
  // A path ending in a separator has no file name.
  if (target.filename().empty())
    return base::fail(base::Errc::invalidInput, fmt::format("{} is a directory", target.string()));
  if (std::filesystem::is_directory(target, ec))
    return base::fail(base::Errc::invalidInput, fmt::format("{} is a directory", target.string()));
  // symlink_status counts even a dangling symlink as existing.
  if (overwrite == Overwrite::no &&
      std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found)
    return base::fail(base::Errc::invalidInput, fmt::format("{} already exists", target.string()));

  // The temporary file is hidden and in the target's own directory, so the later rename or link
  // stays within one file system. mkstemp replaces the XXXXXX and fails, for example, when the
  // directory is missing.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::fail(base::Errc::io, fmt::format("{}: {}", target.string(), base::errnoText(errno)));
  auto failWith = [&](int err) -> base::Result<std::filesystem::path> {
    ::unlink(tmp.c_str());
    return base::fail(base::Errc::io, fmt::format("{}: {}", target.string(), base::errnoText(err)));
  };
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Loops on partial writes and retries after EINTR.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failWith(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before any name points at it, so the target never shows a partly written
  // file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failWith(errno);
  if (overwrite == Overwrite::yes) {
    // rename replaces an existing file with the temporary file's inode, so the result has mode
    // 0600 even if the old file did not.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failWith(errno);
    return target;
  }
  // A hard link never replaces an existing file: the name is taken whole or not at all.
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return base::fail(base::Errc::invalidInput, fmt::format("{} already exists", target.string()));
    }
    return failWith(err);
  }
  ::unlink(tmp.c_str());
  return target;
}

tui::Cmd handleCopy(TuiModel& m, std::string_view args) {
  // The input is cleared before picking, so the command text goes away on the error path too.
  m.input.reset();
  CopyPick pick = pickForCopy(m.messages, args);
  if (!pick.error.empty()) {
    addNotice(m, pick.error);
    return {};
  }
  recalcLayout(m);
  // The lambda owns the text and label by move, and the returned Msg is handled later by the
  // update loop.
  return tui::Cmd::run([text = std::move(pick.text), what = std::move(pick.what)]() -> tui::Msg {
    // The count is in UTF-8 code points, e.g. "Copied the last reply (1,234 characters).".
    const std::string copied = fmt::format("Copied {} ({} characters).", what, groupedNumber(countCharacters(text)));
    term::TerminalPlace place = term::placeFromEnvironment();
    const term::TmuxClipboardOptions tmux =
        place.multiplexer == term::Multiplexer::tmux ? term::askTmux() : term::TmuxClipboardOptions{};
    const auto installed = [](std::string_view name) { return !base::findProgram(name).empty(); };
    term::ClipboardChoice choice = term::chooseClipboard(place, tmux, installed);
    std::string programError;
    if (!choice.program.empty()) {
      auto ran = runClipboardProgram(choice.program, text);
      // An empty escape tells the update loop there is nothing to write to the terminal.
      if (ran) return ClipboardDoneMsg{"", copied};
      // Fall back to the terminal's clipboard.
      programError = ran.error().message;
      // The choice is made again with wayland and x11 cleared. Its wrap and tmuxClipboardOff then
      // shape the escape and the notice.
      place.wayland = place.x11 = false;
      choice = term::chooseClipboard(place, tmux, installed);
    }
    std::string notice = copied;
    if (choice.tmuxClipboardOff)
      notice += " tmux's set-clipboard is off, so tmux may not pass it on (tmux set -g set-clipboard on).";
    if (!programError.empty()) notice += fmt::format(" ({}; sent through the terminal instead.)", programError);
    return ClipboardDoneMsg{term::clipboardEscape(text, choice.wrap), std::move(notice)};
  });
}

void handleExport(TuiModel& m, std::string_view args) {
  m.input.reset();
  bool any = false;
  // Notices and the chat's own answers do not count as something to export.
  for (const ChatMessage& msg : m.messages) any = any || inConversation(msg);
  if (!any) {
    addNotice(m, "Nothing to export: the conversation is empty.");
    return;
  }
  // One `now` feeds both the default file name and the "Exported" line, so the two agree.
  const auto now = std::chrono::system_clock::now();
  const std::filesystem::path path =
      args.empty() ? std::filesystem::path(defaultExportName(m.contextID, now)) : expandHome(args);
  auto written = writeExport(path, exportMarkdown(m.messages, m.contextID, m.instanceName, m.instanceURL, now),
                             args.empty() ? Overwrite::no : Overwrite::yes);
  if (!written) {
    std::string why = written.error().message;
    // The hint is added only for the default name, because a typed path is written with
    // Overwrite::yes and cannot fail this way.
    if (args.empty() && why.ends_with(" already exists")) why += " (name the file to replace it: /export FILE)";
    addNotice(m, "Could not export the conversation: " + why);
    return;
  }
  addNotice(m, "Exported the conversation to " + written->string());
}

}  // namespace chat
