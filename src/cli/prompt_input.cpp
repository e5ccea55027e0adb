/*
 * Builds the prompt's message before anything is sent: readPromptInput checks the uses of "-",
 * reads standard input once through readAtMost when asked, then appends each attachment via
 * readAttachment and fencedBlock. readAtMost stops one byte past its limit, so the size checks can
 * tell an input is too long without reading an unbounded stream. The running total of earlier
 * attachments is passed to readAttachment as `used`, so the combined limit is checked file by file
 * and the first file that crosses it is the one refused.
 */
#include "cli/prompt_input.h"

#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cli {
namespace {

// Refusals of what the user gave are invalidInput; failures to read are built separately as io
// errors.
base::Error refused(std::string message) { return base::Error{base::Errc::invalidInput, std::move(message)}; }

// "1 MiB", "8 KiB" or "300 bytes".
std::string sizeText(std::size_t bytes) {
  // For example 1048576 gives "1 MiB", 8192 gives "8 KiB", and 10000 (not a multiple of 1024)
  // gives "10000 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// Reads `fd` to its end, but never more than `limit` + 1 bytes: a longer input is
// known to be too long without being read whole. Retries reads cut short by a signal.
base::Result<std::string> readAtMost(int fd, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  // Stops once more than `limit` bytes are held; with limit 10000 at most 10001 bytes are read,
  // however much the writer still has.
  while (out.size() <= limit) {
    // Each read asks for no more than what is left up to limit + 1, so the loop never overshoots
    // that count.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Errc::io, std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool looksBinary(std::string_view content, std::size_t probe) {
  // Only the first `probe` bytes are searched; a NUL further on is accepted as text.
  return content.substr(0, std::min(probe, content.size())).find('\0') != std::string_view::npos;
}

struct Attachment {
  std::string name;  // the info string
  std::string content;
};

// One attachment read whole and checked; `used` is what the earlier ones took.
base::Result<Attachment> readAttachment(const std::string& path, std::string_view stdinText, bool fromStdin,
                                        std::size_t used, const PromptInputLimits& limits) {
  Attachment a;
  // Every error below names the input through this label.
  std::string label = fromStdin ? std::string("standard input") : fmt::format("attachment {}", base::quote(path));
  if (fromStdin) {
    a.name = "stdin";
    // Standard input was already read by readPromptInput with the per-file limit; it is never read
    // here.
    a.content = std::string(stdinText);
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::Errc::io, fmt::format("failed to read {}: {}", label, std::strerror(errno)));
    struct stat st {};
    // Opening a directory read-only succeeds, so it is caught by fstat for a clear message; if
    // fstat itself fails, reading goes ahead.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return std::unexpected(refused(fmt::format("{} is a directory", label)));
    }
    auto content = readAtMost(fd, limits.perFile);
    ::close(fd);
    if (!content)
      return base::fail(base::Errc::io, fmt::format("failed to read {}: {}", label, content.error().message));
    a.content = std::move(*content);
    // The base name is the info string; a path with an empty file name part (one ending in a
    // slash) uses the whole path instead.
    a.name = std::filesystem::path(path).filename().string();
    if (a.name.empty()) a.name = path;
  }
  // Also applies to a "-" attachment, whose text was read up to perFile + 1 bytes.
  if (a.content.size() > limits.perFile) {
    return std::unexpected(refused(fmt::format("{} is larger than {}", label, sizeText(limits.perFile))));
  }
  if (looksBinary(a.content, limits.binaryProbe)) {
    return std::unexpected(
        refused(fmt::format("{} is a binary file (it holds a NUL byte); only text can be attached", label)));
  }
  // For example with a 12-byte total, two 7-byte files pass one by one but the second is refused
  // since 7 + 7 = 14.
  if (used + a.content.size() > limits.attachments) {
    return std::unexpected(
        refused(fmt::format("attachments are larger than {} together", sizeText(limits.attachments))));
  }
  return a;
}

}  // namespace

std::string fencedBlock(std::string_view info, std::string_view content) {
  std::size_t longest = 0;
  // Finds the longest run of backticks: content "a `````` b" has a run of 6, so the fence below is
  // 7 long.
  for (std::size_t i = 0; i < content.size();) {
    if (content[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < content.size() && content[i] == '`') ++run, ++i;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence;
  for (char c : info) {
    const auto b = static_cast<unsigned char>(c);
    // For example "we`ird\nname" becomes "we_ird_name", so the name cannot close the fence or end
    // the opening line.
    out.push_back(c == '`' || b < 0x20 || b == 0x7F ? '_' : c);
  }
  out.push_back('\n');
  out += content;
  // Content without a final line feed gets one so the closing fence starts a line; empty content
  // gets none and yields the two fences on adjacent lines.
  if (!content.empty() && content.back() != '\n') out.push_back('\n');
  out += fence;
  return out;
}

base::Result<PromptInput> readPromptInput(std::string_view argument, const std::vector<std::string>& attachments,
                                          const PromptInputLimits& limits, PromptInputSources sources) {
  const bool messageFromStdin = argument == "-";
  const auto stdinAttachments = std::count(attachments.begin(), attachments.end(), "-");
  // Both "-" rules are checked before anything is read, so a refusal here consumes no input.
  if (messageFromStdin && stdinAttachments > 0) {
    return std::unexpected(refused("standard input is already the message (\"-\"); it cannot be attached too"));
  }
  if (stdinAttachments > 1) {
    return std::unexpected(refused("--attach - can be given only once: standard input can be read only once"));
  }

  PromptInput input;
  std::string stdinText;
  if (messageFromStdin || stdinAttachments > 0) {
    // Standard input is limited as the message or as one attachment, depending on which role "-"
    // plays.
    const std::size_t limit = messageFromStdin ? limits.message : limits.perFile;
    auto text = readAtMost(sources.stdinFd, limit);
    if (!text) return base::fail(base::Errc::io, "failed to read standard input: " + text.error().message);
    stdinText = std::move(*text);
    input.consumedStdin = true;
  }

  if (messageFromStdin) {
    if (stdinText.size() > limits.message) {
      return std::unexpected(refused(fmt::format("standard input is larger than {}", sizeText(limits.message))));
    }
    if (looksBinary(stdinText, limits.binaryProbe)) {
      return std::unexpected(refused("standard input is binary (it holds a NUL byte); only text can be sent"));
    }
    std::string_view text = stdinText;
    while (text.ends_with('\n')) {
      text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
    }
    // A blank message is accepted when attachments follow; the message is then empty and the first
    // block starts it with no empty line before it.
    if (base::trimSpace(text).empty() && attachments.empty()) {
      return std::unexpected(refused("the message read from standard input is empty"));
    }
    input.message = std::string(text);
  } else {
    input.message = std::string(argument);
  }

  std::size_t used = 0;
  for (const std::string& path : attachments) {
    auto a = readAttachment(path, stdinText, path == "-", used, limits);
    if (!a) return std::unexpected(a.error());
    used += a->content.size();
    // Separates blocks by an empty line, but not before the first block of an otherwise empty
    // message.
    if (!input.message.empty()) input.message += "\n\n";
    input.message += fencedBlock(a->name, a->content);
  }
  return input;
}

}  // namespace cli
