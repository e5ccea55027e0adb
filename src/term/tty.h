#pragma once
// The controlling terminal: its size, its modes, and putting them back.
#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace term {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

bool isTerminal(int fd);

// The window size of the terminal on `fd`.
base::Result<Size> windowSize(int fd);

// Control sequences for xterm-compatible terminals.
namespace seq {
inline constexpr std::string_view altScreenOn = "\x1b[?1049h";
inline constexpr std::string_view altScreenOff = "\x1b[?1049l";
inline constexpr std::string_view hideCursor = "\x1b[?25l";
inline constexpr std::string_view showCursor = "\x1b[?25h";
inline constexpr std::string_view bracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view bracketedPasteOff = "\x1b[?2004l";
inline constexpr std::string_view focusReportsOn = "\x1b[?1004h";
inline constexpr std::string_view focusReportsOff = "\x1b[?1004l";
inline constexpr std::string_view syncQuery = "\x1b[?2026$p";  // DECRQM for synchronized output
inline constexpr std::string_view syncBegin = "\x1b[?2026h";
inline constexpr std::string_view syncEnd = "\x1b[?2026l";
inline constexpr std::string_view clearScreen = "\x1b[2J";
inline constexpr std::string_view eraseLineRight = "\x1b[K";
inline constexpr std::string_view eraseBelow = "\x1b[J";
inline constexpr std::string_view resetStyle = "\x1b[0m";
inline constexpr std::string_view autoWrapOff = "\x1b[?7l";
inline constexpr std::string_view autoWrapOn = "\x1b[?7h";
// Moves the cursor to a 0-based row and column.
std::string moveTo(int row, int col);
}  // namespace seq

struct SessionOptions {
  bool rawMode = true;  // no echo, no line editing, Ctrl+C and Ctrl+Z arrive as keys
  bool altScreen = true;
  bool hideCursor = true;
  bool bracketedPaste = true;
  bool focusReports = false;  // the terminal reports focus in and out (CSI I, CSI O)
};

// Puts the terminal into the requested modes for as long as it lives and puts everything
// back when it ends, when the process exits, and on std::terminate. Only one session may
// exist at a time. `inFd` is the terminal's input (raw mode is set there), `outFd` its output.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> start(int inFd, int outFd, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Puts the terminal back now; later calls do nothing.
  void restore();

 private:
  Session() = default;
  bool active_ = false;
};

// Puts back the terminal of the live session, if any. Async-signal-safe: it only calls
// tcsetattr and write, so a signal handler may call it.
void emergencyRestore();

}  // namespace term
