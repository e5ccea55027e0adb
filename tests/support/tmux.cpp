/*
 * Drives a tmux server through its command line, one tmux process per call. Every command passes
 * through run, which adds the private socket and an empty configuration, and through tmuxRun,
 * which gives each call ten seconds. start creates the window named "main" that every other
 * command targets, so it must come first. The destructor kills the server only when start was
 * called.
 */
#include "support/tmux.h"

#include "base/process.h"

#include <unistd.h>
#include <thread>

namespace support {

namespace {

using namespace std::chrono_literals;

// Runs with the caller's environment and no input; a tmux call that hangs is ended at the
// 10-second deadline.
base::ProcessResult tmuxRun(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = base::currentEnvironment();
  spec.drainGrace = 50ms;
  return base::runProcess(spec, {}, base::Deadline::after(10s));
}

}  // namespace

// The process id keeps sockets of parallel test processes apart, and `name` keeps sessions within
// one process apart: pid 4242 with name "ui" gives "ta-4242-ui".
TmuxSession::TmuxSession(const std::string& name) : socket_("ta-" + std::to_string(::getpid()) + "-" + name) {}

TmuxSession::~TmuxSession() {
  // Only after start, since before it no server need exist on this socket.
  if (started_) run({"kill-server"});
}

bool TmuxSession::available() {
  auto r = tmuxRun({"tmux", "-V"});
  // A run that was killed or timed out counts as unavailable, as does a nonzero exit.
  return r.end == base::ProcessEnd::exited && r.exitStatus == 0;
}

std::string TmuxSession::run(std::vector<std::string> args, int* status) {
  // -L selects the private socket, and -f /dev/null keeps a user's tmux configuration out of the
  // tests.
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  auto r = tmuxRun(args);
  // Reports -1 when tmux did not exit normally, for example when it was stopped at the deadline.
  if (status != nullptr) *status = r.end == base::ProcessEnd::exited ? r.exitStatus : -1;
  return r.out;
}

bool TmuxSession::start(const std::string& script, int width, int height) {
  int status = -1;
  run({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s", "main", "sh", "-c",
       script},
      &status);
  // Set even when start fails, so the destructor still kills a server that did come up.
  started_ = true;
  return status == 0;
}

// -l sends the characters literally, so "Enter" types five letters instead of pressing the key.
void TmuxSession::type(std::string_view text) { run({"send-keys", "-t", "main", "-l", std::string(text)}); }

void TmuxSession::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"send-keys", "-t", "main"};
  args.insert(args.end(), names.begin(), names.end());
  run(args);
}

void TmuxSession::paste(const std::string& text) {
  // The text goes through a named buffer; paste-buffer -p surrounds it with bracketed-paste
  // markers when the application in the pane has asked for them.
  run({"set-buffer", "-b", "paste", text});
  run({"paste-buffer", "-p", "-b", "paste", "-t", "main"});
}

void TmuxSession::resize(int width, int height) {
  run({"resize-window", "-t", "main", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxSession::display(const std::string& format) { return run({"display", "-p", "-t", "main", format}); }

std::string TmuxSession::screen() { return run({"capture-pane", "-p", "-t", "main"}); }

std::string TmuxSession::screenWithStyles() { return run({"capture-pane", "-p", "-e", "-t", "main"}); }

bool TmuxSession::waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  // The screen is checked at least once, even with a zero timeout; checks come every 30ms plus the
  // time each capture takes.
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    // Kept so that a failing test can show the last screen it saw.
    last_ = screen();
    if (pred(last_)) return true;
    std::this_thread::sleep_for(30ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool TmuxSession::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

}  // namespace support
