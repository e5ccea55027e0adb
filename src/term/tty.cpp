/*
 * Reads the terminal size and runs a terminal session. Session::start optionally switches the
 * input to raw mode and writes the enabling sequences. It records in the global gRestore the saved
 * termios and the sequences that undo those modes. emergencyRestore performs the undo once,
 * guarded by an atomic flag. It is reached from Session::restore, the destructor, an atexit hook
 * and a std::terminate hook installed on the first start. Because gRestore is a single global, a
 * second start fails until the first session has been restored.
 */
#include "term/tty.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace term {
namespace {

// What emergencyRestore needs, in plain storage a signal handler may read.
struct RestoreState {
  // Set last by start and cleared by whichever restore runs first; it tells both whether a session
  // is live and whether a restore still has work.
  std::atomic<bool> active{false};
  int inFd = -1;
  int outFd = -1;
  bool haveTermios = false;
  struct termios saved {};
  // Fixed storage, so a restore never allocates; an undo sequence longer than 128 bytes is cut
  // there.
  char sequence[128] = {};
  std::size_t sequenceLength = 0;
};

RestoreState gRestore;
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<bool> gHooksInstalled{false};

// Loops over short writes and EINTR; any other error ends the write silently, since the callers
// are restore paths that return nothing.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Restores the terminal before chaining to the previous handler, then aborts in case that handler
// returns.
void onTerminate() {
  emergencyRestore();
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

void onExit() { emergencyRestore(); }

void installHooks() {
  // The exchange installs the hooks once per process, however many sessions start, since atexit
  // entries cannot be removed.
  if (gHooksInstalled.exchange(true)) return;
  gPreviousTerminate = std::set_terminate(onTerminate);
  std::atexit(onExit);
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

base::Result<Size> windowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
    return base::fail(base::Errc::io, fmt::format("failed to read the window size: {}", std::strerror(errno)));
  // A zero column or row count is reported as unavailable, apart from an ioctl failure.
  if (ws.ws_col == 0 || ws.ws_row == 0)
    return base::fail(base::Errc::unavailable, "the terminal reports no window size");
  return Size{ws.ws_col, ws.ws_row};
}

namespace seq {
// CUP takes 1-based values: moveTo(0, 0) gives ESC[1;1H.
std::string moveTo(int row, int col) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }
}  // namespace seq

base::Result<std::unique_ptr<Session>> Session::start(int inFd, int outFd, SessionOptions options) {
  if (gRestore.active.load()) return base::fail(base::Errc::internal, "a terminal session is already running");
  struct termios saved {};
  bool haveTermios = false;
  if (options.rawMode) {
    if (::tcgetattr(inFd, &saved) != 0)
      return base::fail(base::Errc::io, fmt::format("failed to read the terminal mode: {}", std::strerror(errno)));
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    // VMIN 1 and VTIME 0 make a read block until at least one byte arrives, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH discards input typed before the switch.
    if (::tcsetattr(inFd, TCSAFLUSH, &raw) != 0)
      return base::fail(base::Errc::io, fmt::format("failed to set raw mode: {}", std::strerror(errno)));
    haveTermios = true;
  }
  std::string on, off;
  if (options.altScreen) {
    on += seq::altScreenOn;
  }
  if (options.hideCursor) on += seq::hideCursor;
  if (options.bracketedPaste) on += seq::bracketedPasteOn;
  if (options.focusReports) on += seq::focusReportsOn;
  // Put back in reverse order, leaving the normal screen with a plain style.
  off += seq::resetStyle;
  if (options.focusReports) off += seq::focusReportsOff;
  if (options.bracketedPaste) off += seq::bracketedPasteOff;
  // Synchronized output and auto-wrap are reset on the way out even though start never changes
  // them, so a frame left mid-sync or with wrapping off does not stay that way.
  off += seq::syncEnd;
  off += seq::autoWrapOn;
  if (options.hideCursor) off += seq::showCursor;
  if (options.altScreen) off += seq::altScreenOff;

  gRestore.inFd = inFd;
  gRestore.outFd = outFd;
  gRestore.haveTermios = haveTermios;
  gRestore.saved = saved;
  std::memcpy(gRestore.sequence, off.data(), std::min(off.size(), sizeof gRestore.sequence));
  gRestore.sequenceLength = std::min(off.size(), sizeof gRestore.sequence);
  installHooks();
  // Armed only after every field is filled, so a restore reached from a hook or a handler never
  // reads half-written state.
  gRestore.active.store(true);

  // The enabling sequences are written after arming, so an exit during this write still undoes
  // them.
  writeAll(outFd, on.data(), on.size());
  std::unique_ptr<Session> session(new Session());
  session->active_ = true;
  return session;
}

Session::~Session() { restore(); }

void Session::restore() {
  if (!active_) return;
  active_ = false;
  emergencyRestore();
}

void emergencyRestore() {
  // The exchange lets one caller through, whether Session::restore, a hook or a signal handler;
  // every later call returns at once.
  if (!gRestore.active.exchange(false)) return;
  writeAll(gRestore.outFd, gRestore.sequence, gRestore.sequenceLength);
  // Termios is restored after the sequences, and only if start had changed it.
  if (gRestore.haveTermios) ::tcsetattr(gRestore.inFd, TCSAFLUSH, &gRestore.saved);
}

}  // namespace term
