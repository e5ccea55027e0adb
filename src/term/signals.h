#pragma once
// Signals turned into bytes on a pipe, so a poll loop can wait for them next to its input.
#include "base/error.h"

#include <csignal>
#include <initializer_list>
#include <memory>
#include <vector>

namespace term {

// Catches the given signals while it lives (one watcher at a time). The handler only writes
// the signal number to a pipe. A second SIGTERM or SIGINT that arrives before the first was
// taken puts the terminal back (emergencyRestore) and ends the process by that signal, so a
// stuck program can still be stopped. SIGHUP never does: a closing terminal may send it
// twice at once, and the program must still end cleanly.
class SignalWatcher {
 public:
  static base::Result<std::unique_ptr<SignalWatcher>> create(std::initializer_list<int> signals);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Readable when a signal arrived.
  int fd() const { return readFd_; }
  // The signals received since the last call, in arrival order.
  std::vector<int> take();

 private:
  SignalWatcher() = default;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace term
