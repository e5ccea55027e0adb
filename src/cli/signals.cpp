/*
 * StopOnSignal pairs a signal watcher with a self-pipe and one thread that polls both. A caught
 * signal runs the callback once and ends the thread. A byte on the pipe wakes the poll so that the
 * destructor can stop the thread and join it.
 */
#include "cli/signals.h"

#include "base/text.h"
#include "term/signals.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cli {

base::Result<std::unique_ptr<StopOnSignal>> StopOnSignal::create(std::function<void()> onSignal) {
  auto watcher = term::SignalWatcher::create({SIGINT, SIGTERM});
  if (!watcher) return std::unexpected(watcher.error());
  std::unique_ptr<StopOnSignal> s(new StopOnSignal());
  if (::pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail(base::Errc::io, fmt::format("failed to create a pipe: {}", base::errnoText(errno)));
  }
  s->watcher_ = std::move(*watcher);
  StopOnSignal* self = s.get();
  s->thread_ = std::jthread([self, onSignal = std::move(onSignal)](std::stop_token stop) {
    // request_stop alone cannot end a blocked poll; writing to the non-blocking pipe makes its
    // read end ready.
    std::stop_callback wakeUp(stop, [self] { [[maybe_unused]] ssize_t n = ::write(self->wake_[1], "x", 1); });
    pollfd fds[2] = {{self->watcher_->fd(), POLLIN, 0}, {self->wake_[0], POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // A wake that took no signal loops back to the stop check.
      if (fds[0].revents != 0 && !self->watcher_->take().empty()) {
        onSignal();
        return;
      }
    }
  });
  return s;
}

StopOnSignal::~StopOnSignal() {
  // The thread is joined first because it reads watcher_ and wake_ until it ends. wake_ stays -1
  // when pipe2 failed, so nothing is closed in that case.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (wake_[0] >= 0) {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
}

}  // namespace cli
