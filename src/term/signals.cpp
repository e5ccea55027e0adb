#include "term/signals.h"

#include "term/tty.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace term {
namespace {

std::atomic<int> gWriteFd{-1};
std::atomic<bool> gStopPending{false};

// Signals a person sends again when the program does not stop. SIGHUP is not one of them:
// a terminal that goes away often sends it twice at once (from the kernel and from the
// shell), and nobody is left to be impatient.
bool isRepeatedStop(int sig) { return sig == SIGTERM || sig == SIGINT; }

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  if (isRepeatedStop(sig) && gStopPending.exchange(true)) {
    emergencyRestore();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  int fd = gWriteFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = savedErrno;
}

}  // namespace

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::create(std::initializer_list<int> signals) {
  if (gWriteFd.load() >= 0) return base::fail(base::Errc::internal, "a signal watcher is already running");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::fail(base::Errc::io, fmt::format("failed to create a pipe: {}", std::strerror(errno)));
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->readFd_ = fds[0];
  w->writeFd_ = fds[1];
  gStopPending.store(false);
  gWriteFd.store(fds[1]);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) == 0) w->previous_.emplace_back(sig, old);
  }
  return w;
}

SignalWatcher::~SignalWatcher() {
  for (auto& [sig, old] : previous_) ::sigaction(sig, &old, nullptr);
  gWriteFd.store(-1);
  ::close(readFd_);
  ::close(writeFd_);
}

std::vector<int> SignalWatcher::take() {
  std::vector<int> out;
  unsigned char buf[64];
  while (true) {
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
  }
  for (int sig : out)
    if (isRepeatedStop(sig)) gStopPending.store(false);
  return out;
}

}  // namespace term
