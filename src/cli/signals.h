#pragma once
// How a command stops on SIGINT and SIGTERM. Commands install signal handlers only
// through this (the chat's screen has its own, in the terminal UI runtime).
#include "base/error.h"

#include <functional>
#include <memory>
#include <thread>

namespace term {
class SignalWatcher;
}

namespace cli {

// Catches SIGINT and SIGTERM while it lives and calls `onSignal` once, on a thread of
// its own, at the first of them; later ones are caught and dropped (a stop signal sent
// twice before the first was taken ends the process, see term::SignalWatcher). The
// destructor puts the previous handlers back. One at a time per process.
class StopOnSignal {
 public:
  static base::Result<std::unique_ptr<StopOnSignal>> create(std::function<void()> onSignal);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  StopOnSignal() = default;
  std::unique_ptr<term::SignalWatcher> watcher_;
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace cli
