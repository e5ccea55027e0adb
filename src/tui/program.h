#pragma once
// The Elm-style runtime: a model that updates itself from messages and draws itself as
// one string, commands run on worker threads, and a renderer that paints at most 60 frames
// a second.
#include "base/error.h"
#include "term/tty.h"
#include "tui/cmd.h"
#include "tui/msg.h"

#include <unistd.h>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace term {
class Writer;
}

namespace tui {

// What a program runs. init(), update() and view() are called on the update thread only,
// one at a time; update() receives every message in arrival order.
class Model {
 public:
  virtual ~Model() = default;
  // Commands to run at start.
  virtual Cmd init() { return {}; }
  // Changes the model for one message and returns what to do next.
  virtual Cmd update(Msg msg) = 0;
  // The whole screen, lines separated by '\n'.
  virtual std::string view() const = 0;
};

struct Inbox;

// A copyable handle for sending messages into a program from any thread. It stays valid
// after the program has ended (sends are then dropped).
class Sender {
 public:
  Sender() = default;
  // Hands `msg` to the program and waits until the update loop has taken it or the program
  // has ended. Returns false when the message was dropped because the program has ended.
  // Called from the update thread itself (from update()), it only queues the message.
  bool send(Msg msg) const;
  // Like send, but stops waiting once `stop` is requested, so a worker that is being
  // stopped and joined from the update thread never blocks it. The message stays queued and
  // is still delivered. Returns true once the loop has taken the message.
  bool send(Msg msg, std::stop_token stop) const;
  // Asks the program to end, as Cmd::quit() does.
  void quit() const;
  explicit operator bool() const { return inbox_ != nullptr; }

 private:
  friend class Program;
  explicit Sender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  std::shared_ptr<Inbox> inbox_;
};

struct ProgramOptions {
  int inputFd = STDIN_FILENO;
  int outputFd = STDOUT_FILENO;
  bool altScreen = true;
  bool hideCursor = true;
  bool bracketedPaste = true;
  // Catch SIGWINCH for resizes and SIGTERM, SIGHUP and SIGINT to end cleanly.
  bool catchSignals = true;
  int fps = 60;
  // Ask the terminal for focus reports (DECSET 1004); they arrive as FocusMsg.
  bool reportFocus = false;
  // Set the colour profile of the styling layer from the environment when run() starts
  // (true colour, 256 colours, or none with NO_COLOR).
  bool detectColorProfile = true;
  // How long a lone Esc waits for the rest of a sequence; default by environment.
  std::optional<std::chrono::milliseconds> escTimeout;
  // Bytes already read from the input (while asking the terminal something before the
  // program started): decoded before anything read later.
  std::string input;
  // The size used when the output is not a terminal.
  term::Size fallbackSize{80, 24};
  // Where frames go instead of outputFd (tests). Not owned.
  term::Writer* writer = nullptr;
};

// Runs a model on the terminal. When the input is a terminal it is put into raw mode with
// the alternate screen, a hidden cursor and bracketed paste, and all of that is put back
// when run() returns (also on exceptions, at process exit, and on SIGTERM, SIGHUP, SIGINT).
// One program runs at a time in a process.
class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a QuitMsg (Cmd::quit(), quit()), a stop signal or the terminal hanging up.
  // The calling thread becomes the update thread. Fails when the terminal cannot be set up
  // or written, when a stop signal ended the program (Errc::cancelled, "terminated by
  // signal SIGHUP"), when the terminal hung up (Errc::cancelled, "the terminal hung up": a
  // write gave EIO, or the terminal's input ended), or when update(), view() or a command
  // threw (Errc::internal). The terminal is restored where it still exists, in every case.
  // A program runs once.
  base::Status run();

  // Thread-safe; see Sender::send.
  bool send(Msg msg) { return sender().send(std::move(msg)); }
  void quit() { sender().quit(); }
  Sender sender() const { return Sender(inbox_); }

 private:
  struct Loop;
  Model& model_;
  ProgramOptions options_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace tui
