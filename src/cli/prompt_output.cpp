/*
 * Terminal-side output of the prompt command. detectTerminalOutput decides once whether stdout and
 * stderr are terminals and whether to render; TerminalOutput then passes text through
 * printableText only for a stream that is a terminal. renderResponse turns the reply texts and
 * chart JSON into one string at a given width. StatusLine runs a background thread that redraws a
 * spinner line every 100 ms; PromptLogger and PromptApprovals write through it so the line is
 * erased before their text, and hide it while a question is asked. One mutex guards the line's
 * state for both the thread and callers.
 */
#include "cli/prompt_output.h"

#include "assistant/stream.h"
#include "base/text.h"
#include "chat/model.h"
#include "chat/stream_bridge.h"
#include "chat/styles.h"
#include "chat/view.h"
#include "cli/console.h"
#include "markdown/markdown.h"
#include "markdown/printable.h"
#include "style/color.h"
#include "style/palette.h"
#include "style/width.h"
#include "term/tty.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace cli {
namespace {

using namespace std::chrono_literals;

// The status line is redrawn at most this often.
constexpr auto kRedrawInterval = 100ms;
// Its first character returns to the start of the line and the rest clears to the end of it; run()
// uses the two parts separately.
constexpr std::string_view kErase = "\r\x1b[K";

// Retries writes cut short by a signal and continues after partial writes; any other failure or a
// zero-byte write drops the rest silently.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Trailing blank space of rendered text goes; so do blank lines before it, but not the
// indentation of its first line.
std::string_view trimRendered(std::string_view text) {
  // For example "\n\n  # Title\nbody  \n\n" becomes "  # Title\nbody": leading blank lines and
  // trailing space go, the first line's indentation stays.
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  text = text.substr(0, end + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos || !base::trimSpace(text.substr(start, nl - start)).empty()) break;
    start = nl + 1;
  }
  return text.substr(start);
}

}  // namespace

// ---- Where text goes ----

std::string TerminalOutput::forStdout(std::string_view text) const {
  return stdoutTerminal ? markdown::printableText(text) : std::string(text);
}

std::string TerminalOutput::forStderr(std::string_view text) const {
  return stderrTerminal ? markdown::printableText(text) : std::string(text);
}

TerminalOutput detectTerminalOutput(bool raw) {
  TerminalOutput out;
  out.stdoutTerminal = term::isTerminal(STDOUT_FILENO);
  out.stderrTerminal = term::isTerminal(STDERR_FILENO);
  out.render = out.stdoutTerminal && !raw;
  if (out.render) {
    // When the size is unknown or zero, width keeps its default.
    if (auto size = term::windowSize(STDOUT_FILENO); size && size->width > 0) out.width = size->width;
    style::setColorProfile(style::detectColorProfile());
    // No query here: a light background is known only from COLORFGBG.
    const char* fgbg = std::getenv("COLORFGBG");
    // The background is changed only when COLORFGBG names one; an unset variable is passed as an
    // empty string.
    if (auto named = style::backgroundFromColorFgBg(fgbg ? fgbg : "")) style::setBackground(*named);
  }
  return out;
}

// ---- The reply ----

std::string renderResponse(const std::vector<std::string>& texts, const std::vector<std::string>& charts, int width) {
  // Width is at least 1 for both the renderer and the charts.
  width = std::max(width, 1);
  // The chat's own separator: each text is a block of its own.
  const std::string markdownText = base::join(texts, chat::kReplySeparator);
  std::string out;
  if (!markdownText.empty()) {
    bool rendered = false;
    if (auto renderer = markdown::markdownRenderer(width, style::backgroundName(style::background()))) {
      if (auto md = renderer->render(markdownText)) {
        out = trimRendered(*md);
        rendered = true;
      }
    }
    // Without a renderer, or when rendering fails, the Markdown is shown as printable plain text.
    if (!rendered) out = markdown::printableText(markdownText);
  }

  std::vector<chart::ChartData> records;
  for (const std::string& json : charts) {
    auto data = chat::decodeChartData(json);
    // Charts that fail to decode or have no series are dropped.
    if (data && !data->series.empty()) records.push_back(std::move(*data));
  }
  if (!records.empty()) {
    // The leading chat::kChartMarker is cut from the drawn charts and trailing line feeds removed,
    // so the caller's frame controls spacing.
    std::string drawn = chat::renderAttachedCharts(records, width).substr(chat::kChartMarker.size());
    while (drawn.ends_with('\n')) drawn.pop_back();
    if (!out.empty()) out += "\n\n";
    out += drawn;
  }
  return out;
}

// ---- Status line ----

StatusLine::StatusLine(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {
  // The thread starts drawing at once and runs until stop().
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// stop() joins the thread, so it never touches the object after destruction.
StatusLine::~StatusLine() { stop(); }

std::string StatusLine::render(std::string_view status, std::chrono::steady_clock::duration elapsed, int width) {
  static const tui::widgets::Spinner spinner = chat::newSpinner();
  std::string line = chat::renderStatus(status, spinner.viewAfter(elapsed));
  if (line.empty()) return line;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  line += ' ';
  line += chat::styles().hint.render(fmt::format("{}s", std::max<long long>(seconds, 0)));
  // Cut to width - 1 columns so the line never fills the last column; width 1 still allows one.
  return style::truncate(line, std::max(width - 1, 1), "…");
}

void StatusLine::setStatus(std::string status) {
  // A status that renders to nothing is ignored, keeping the previous one; the probe uses zero
  // elapsed time and a wide width.
  if (render(status, {}, 1000).empty()) return;
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void StatusLine::eraseLocked() {
  if (!drawn_) return;
  writeAll(fd_, kErase);
  drawn_ = false;
}

void StatusLine::write(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(mu_);
  // Erasing first keeps the text from mixing with the status line; the next tick redraws it after
  // the text.
  eraseLocked();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void StatusLine::hide() {
  std::lock_guard lock(mu_);
  eraseLocked();
  // Stays hidden until show(); the thread skips drawing meanwhile.
  hidden_ = true;
}

void StatusLine::show() {
  std::lock_guard lock(mu_);
  hidden_ = false;
}

void StatusLine::stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first call acts, so the destructor after an explicit stop returns here.
    if (stopped_) return;
    stopped_ = true;
    eraseLocked();
  }
  // The join happens outside the lock, since run() holds the mutex while drawing and could not
  // exit otherwise.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StatusLine::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Only the stop ends the wait early: the line is redrawn on the clock, never faster.
    cv_.wait_for(lock, stop, kRedrawInterval, [] { return false; });
    // stopped_ is set under the lock before the stop request, so a tick that wakes between them
    // does not redraw.
    if (stop.stop_requested() || stopped_) break;
    if (hidden_) continue;
    int width = 80;
    // The width is read each tick so a resized terminal is followed.
    if (auto size = term::windowSize(fd_); size && size->width > 0) width = size->width;
    const std::string line = render(status_, std::chrono::steady_clock::now() - start_, width);
    if (line.empty()) continue;
    std::string frame(kErase.substr(0, 1));  // back to the start of the line
    frame += line;
    frame += kErase.substr(1);  // and clear what an older, longer line left
    writeAll(fd_, frame);
    drawn_ = true;
  }
}

// ---- Progress lines ----

void PromptLogger::emit(std::FILE* stream, const std::string& line) {
  // With a status line, output goes through it so the line is erased first; without one it is
  // written and flushed directly.
  if (status_ != nullptr) {
    status_->write(stream, line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void PromptLogger::debug(std::string_view text) {
  if (console::debugEnabled()) emit(stdout, console::debugLine(out_.forStdout(text)));
}

void PromptLogger::info(std::string_view text) {
  std::string line = out_.forStdout(text);
  line.push_back('\n');
  emit(stdout, line);
}

void PromptLogger::warning(std::string_view text) { emit(stderr, console::warningLine(out_.forStderr(text))); }

bool PromptLogger::debugEnabled() const { return console::debugEnabled(); }

// ---- Approvals ----

bool PromptApprovals::handleApproval(const assistant::ApprovalRequest& request) {
  // Hidden while the question is asked so the spinner does not overwrite the prompt or the typed
  // answer.
  if (status_ != nullptr) status_->hide();
  if (echo_ != nullptr) {
    const std::string question = markdown::printableText(assistant::approvalQuestion(request));
    std::fputs(question.c_str(), echo_);
    std::fflush(echo_);
  }
  // The handler writes its question to stdout, hence the echo above when stdout is not the
  // terminal.
  assistant::InteractiveApprovalHandler ask(logger_, in_, stdout);
  const bool approved = ask.handleApproval(request);  // null input: asked, then denied
  if (status_ != nullptr) {
    // The line shows the decision until the next status event replaces it.
    status_->setStatus(approved ? "approved" : "denied");
    status_->show();
  }
  return approved;
}

std::unique_ptr<std::FILE, FileCloser> openControllingTerminal() {
  // O_NOCTTY keeps the open from making the terminal a controlling one; without a controlling
  // terminal the open fails and null is returned.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r+");
  // If fdopen fails the descriptor is closed here, since no FILE owns it.
  if (f == nullptr) ::close(fd);
  return std::unique_ptr<std::FILE, FileCloser>(f);
}

}  // namespace cli
