/*
 * Runs a model's update loop on the calling thread. Keys, worker results, timer results and resize
 * notices all go through an Inbox, which is a locked queue plus an eventfd that poll() watches.
 * Each round, the loop drains the whole queue, calls update() per message and runs the returned
 * commands. It then draws at most one frame per frame interval, and polls the eventfd, input and
 * signal fds. Exec commands suspend the terminal session until their ExecDoneMsg comes back.
 * finish() ends the inbox, stops and joins workers and drops the session. Senders share the Inbox
 * through a shared_ptr, so they stay usable after the Program is gone.
 */
#include "tui/program.h"

#include "style/color.h"
#include "term/decoder.h"
#include "term/signals.h"
#include "term/writer.h"
#include "tui/renderer.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace tui {

// A command threw; the program ends with this error.
struct CommandFailedMsg {
  // The exception's what() text, or "unknown exception" when the thrown value was not a
  // std::exception.
  std::string what;
};

// A Cmd::exec function returned: take the terminal back, then deliver `result`.
struct ExecDoneMsg {
  // May be empty; then the loop only resumes the terminal and update() is not called for it.
  Msg result;
};

// The door into the update loop: a queue, and an eventfd the loop polls.
struct Inbox {
  std::mutex mu;
  std::condition_variable_any taken;
  std::deque<Msg> queue;
  // Each push gets seq = ++pushed, and takeAll() sets takenCount = pushed. A waiter therefore
  // knows its message was taken once takenCount >= seq. For example, pushes numbered 1, 2 and 3
  // followed by one takeAll() set takenCount to 3 and release all three waiters.
  std::uint64_t pushed = 0;
  std::uint64_t takenCount = 0;
  // Set once by end(); from then on push() drops messages and returns false.
  bool ended = false;
  // Set by run() before anything is pushed from the loop. A push from this thread must not wait,
  // because only this thread calls takeAll() and it would block forever. Before run() the id
  // matches no thread, so every sender waits.
  std::thread::id loopThread;
  // Nonblocking, so the read in takeAll() returns at once when the counter is already zero. If
  // creation fails the value is -1, which the destructor checks.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Inbox() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes it readable and wakes the loop's poll(); the
    // result is ignored.
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  bool push(Msg msg, bool wait, std::stop_token stop = {}) {
    std::unique_lock lock(mu);
    if (ended) return false;
    queue.push_back(std::move(msg));
    const std::uint64_t seq = ++pushed;
    wake();
    if (!wait || std::this_thread::get_id() == loopThread) return true;
    // condition_variable_any with a stop token: returns when the message was taken, when the inbox
    // ended, or when `stop` is requested.
    taken.wait(lock, stop, [&] { return takenCount >= seq || ended; });
    // False after a stop request or end() before the take. After a stop request the message stays
    // queued.
    return takenCount >= seq;
  }

  std::deque<Msg> takeAll() {
    std::uint64_t drained;
    // Resets the counter before the swap. A push that lands between the read and the swap only
    // leaves one spurious wake with an empty queue. Reading after the swap could erase the wake of
    // a message pushed in between, leaving it queued with nothing to poll for.
    [[maybe_unused]] ssize_t n = ::read(wakeFd, &drained, sizeof drained);
    std::deque<Msg> out;
    {
      std::lock_guard lock(mu);
      out.swap(queue);
      // Marks every message pushed so far as taken, including the ones in `out`.
      takenCount = pushed;
    }
    // Notified after the lock is released, so woken senders can take the mutex at once.
    taken.notify_all();
    return out;
  }

  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
      // Undelivered messages are dropped; waiting senders see `ended` and return false.
      queue.clear();
    }
    taken.notify_all();
  }
};

bool Sender::send(Msg msg) const {
  // A default-constructed Sender has no inbox, so every send fails.
  if (!inbox_) return false;
  return inbox_->push(std::move(msg), true);
}

bool Sender::send(Msg msg, std::stop_token stop) const {
  if (!inbox_) return false;
  return inbox_->push(std::move(msg), true, std::move(stop));
}

void Sender::quit() const {
  // Never waits, so it can be called from update() or a worker without blocking.
  if (inbox_) inbox_->push(QuitMsg{}, false);
}

namespace {

using Clock = std::chrono::steady_clock;

// Text for the error message; unwatched numbers are printed in decimal.
std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return fmt::format("{}", sig);
  }
}

// The flag is shared with the thread's lambda, so reapWorkers() can join only threads that have
// finished and never blocks the loop.
struct Worker {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

}  // namespace

// Everything one run() needs; lives on the update thread.
struct Program::Loop {
  Program& program;
  Model& model;
  const ProgramOptions& options;
  Inbox& inbox;

  // Owned only when options.writer is null; `writer` points at whichever one is used.
  std::unique_ptr<term::FdWriter> fdWriter;
  term::Writer* writer = nullptr;
  std::unique_ptr<term::Session> session;
  std::unique_ptr<term::SignalWatcher> signals;
  // Emplaced in setUp() once the size is known, so finish() must check it before use.
  std::optional<Renderer> renderer;
  term::KeyDecoder decoder;
  // Keyed by due time, so begin() is always the earliest; timers due at the same moment keep their
  // insertion order.
  std::multimap<Clock::time_point, Cmd::TickFn> timers;
  std::list<Worker> workers;
  term::Size size;
  // Cleared on end of input or a read error, which takes the input fd out of poll().
  bool inputOpen = true;
  bool isTty = false;
  // Starts true so the first frame is drawn; set after every update and cleared by renderFrame().
  bool dirty = true;
  bool done = false;
  bool suspended = false;  // a Cmd::exec function has the terminal
  std::string heldWrites;  // Cmd::write bytes that came while suspended
  std::optional<base::Error> error;
  // Starts at the clock's epoch, so the first frame is due at once.
  Clock::time_point lastFrame{};
  Clock::time_point lastInput{};
  // One second divided by the fps, with values below 1 treated as 1. For example, fps 60 gives
  // about 16.7 ms and fps 0 gives one frame a second.
  Clock::duration frameInterval;

  explicit Loop(Program& p)
      : program(p),
        model(p.model_),
        options(p.options_),
        inbox(*p.inbox_),
        decoder(p.options_.escTimeout.value_or(term::KeyDecoder::defaultEscTimeout())),
        frameInterval(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                      std::max(1, p.options_.fps)) {}

  // Only the first error is kept; later failures just set done.
  void fail(base::Errc code, std::string message) {
    if (!error) error = base::Error{code, std::move(message)};
    done = true;
  }

  // A failed write: a terminal that is gone ends the program as a hang-up would.
  void failWrite(const base::Error& e) {
    // Errc::unavailable from the writer is reported as a hang-up with Errc::cancelled.
    if (e.code == base::Errc::unavailable) {
      fail(base::Errc::cancelled, "the terminal hung up");
    } else {
      fail(e.code, e.message);
    }
  }

  term::Size querySize() {
    // Tries the output fd, then the input fd, then falls back to options.fallbackSize when neither
    // reports a size.
    if (auto s = term::windowSize(options.outputFd)) return *s;
    if (auto s = term::windowSize(options.inputFd)) return *s;
    return options.fallbackSize;
  }

  // The order matters: a writer must exist before the session writes its greeting, and the size is
  // read only after the session has set up the terminal.
  base::Status setUp() {
    if (options.writer) {
      writer = options.writer;
    } else {
      fdWriter = std::make_unique<term::FdWriter>(options.outputFd);
      writer = fdWriter.get();
    }
    isTty = term::isTerminal(options.inputFd);
    if (options.detectColorProfile) style::setColorProfile(style::detectColorProfile());
    if (options.catchSignals) {
      auto w = term::SignalWatcher::create({SIGWINCH, SIGTERM, SIGHUP, SIGINT});
      if (!w) return std::unexpected(base::wrap(w.error(), "failed to watch signals"));
      signals = std::move(*w);
    }
    // A terminal session (raw mode and the screen modes) is started only when the input is a
    // terminal; a pipe gets none.
    if (isTty) {
      if (auto st = startSession(); !st) return st;
    }
    size = querySize();
    renderer.emplace(*writer, size);
    return {};
  }

  base::Status startSession() {
    term::SessionOptions so;
    so.altScreen = options.altScreen;
    so.hideCursor = options.hideCursor;
    so.bracketedPaste = options.bracketedPaste;
    so.focusReports = options.reportFocus;
    auto s = term::Session::start(options.inputFd, options.outputFd, so);
    if (!s) return std::unexpected(base::wrap(s.error(), "failed to set up the terminal"));
    session = std::move(*s);
    // No line wrapping by the terminal; and ask whether it knows synchronized output.
    std::string hello(term::seq::autoWrapOff);
    hello += term::seq::syncQuery;
    // A failed greeting does not fail setup; failWrite sets done, which run() checks right after
    // setUp().
    if (auto st = writer->write(hello); !st) failWrite(st.error());
    return {};
  }

  // Hands the terminal over to an exec function: normal screen, cooked mode, no input
  // read and no frame drawn until it returns.
  void suspend() {
    // Set before the session goes, so writes that arrive meanwhile are held in heldWrites.
    suspended = true;
    // Dropping the session is what gives the terminal back to the exec function.
    if (session) session.reset();
  }

  // Takes the terminal back after an exec function and draws everything afresh.
  void resume() {
    suspended = false;
    if (isTty) {
      if (auto st = startSession(); !st) {
        fail(st.error().code, st.error().message);
        return;
      }
    }
    // A fresh decoder drops any partial sequence buffered before the suspend.
    decoder = term::KeyDecoder(options.escTimeout.value_or(term::KeyDecoder::defaultEscTimeout()));
    term::Size s = querySize();
    if (s != size) {
      size = s;
      renderer->setSize(s);
      // Pushed from the loop thread, so it does not wait; update() sees it in the next batch.
      inbox.push(WindowSizeMsg{s.width, s.height}, false);
    }
    renderer->repaint();
    // Forces a frame even when no message follows.
    dirty = true;
    if (!heldWrites.empty()) {
      std::string bytes = std::move(heldWrites);
      // Cleared explicitly because a moved-from string's contents are unspecified.
      heldWrites.clear();
      writeRaw(bytes);
    }
  }

  void writeRaw(const std::string& bytes) {
    // Without a terminal and without an injected writer, raw writes are dropped.
    if (!isTty && !options.writer) return;
    if (suspended) {
      heldWrites += bytes;
      return;
    }
    if (auto st = writer->write(bytes); !st) fail(st.error().code, st.error().message);
  }

  void exec(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::none: return;
      case Cmd::Kind::quit: inbox.push(QuitMsg{}, false); return;
      // Due at now plus the command's delay; fired by fireTimers() once the clock passes it.
      case Cmd::Kind::tick: timers.emplace(Clock::now() + cmd.delay(), cmd.tickFn()); return;
      case Cmd::Kind::batch:
        // Children run in order and may themselves be batches.
        for (const Cmd& c : cmd.children()) exec(c);
        return;
      case Cmd::Kind::write: writeRaw(cmd.bytes()); return;
      case Cmd::Kind::exec:
        // A second exec while one runs is dropped, not queued.
        if (suspended) return;  // one at a time
        suspend();
        startWorker(cmd.fn(), WorkerReply::execDone);
        return;
      case Cmd::Kind::run: startWorker(cmd.fn(), WorkerReply::ifAny); return;
    }
  }

  // What a worker's message becomes: wrapped in ExecDoneMsg (always sent, so
  // the terminal comes back), or sent as it is unless empty.
  enum class WorkerReply { execDone, ifAny };

  // Runs `fn` on a thread of its own; its message (a CommandFailedMsg when it
  // threw) goes to the inbox.
  void startWorker(Cmd::Fn fn, WorkerReply reply) {
    auto doneFlag = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference to the Inbox for its push.
    std::shared_ptr<Inbox> box = program.inbox_;
    workers.push_back(Worker{doneFlag, std::jthread([box, fn = std::move(fn), doneFlag, reply](std::stop_token st) {
                               Msg m;
                               try {
                                 m = fn(st);
                               } catch (const std::exception& e) {
                                 m = CommandFailedMsg{e.what()};
                               } catch (...) {
                                 m = CommandFailedMsg{"unknown exception"};
                               }
                               if (reply == WorkerReply::execDone) {
                                 // Pushed even when `m` is empty or a failure, because only
                                 // ExecDoneMsg makes the loop call resume().
                                 box->push(ExecDoneMsg{std::move(m)}, false);
                               } else if (!m.empty()) {
                                 box->push(std::move(m), false);
                               }
                               // Set after the push, so once reapWorkers() sees it the thread has
                               // only to return and join() waits at most briefly.
                               doneFlag->store(true);
                             })});
  }

  // Joins and removes only finished workers; running ones are left for a later round or for
  // finish().
  void reapWorkers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handleMessages() {
    // The whole queue is taken at once. Anything pushed while this batch runs, including sends
    // from update(), goes to the next round.
    std::deque<Msg> batch = inbox.takeAll();
    for (Msg& msg : batch) {
      if (done) return;
      if (msg.is<QuitMsg>()) {
        // The rest of the batch is discarded along with the loop.
        done = true;
        return;
      }
      if (const auto* f = msg.as<CommandFailedMsg>()) {
        fail(base::Errc::internal, "command failed: " + f->what);
        return;
      }
      if (auto* execDone = msg.as<ExecDoneMsg>()) {
        // The terminal comes back before update() sees the exec result.
        resume();
        if (done) return;
        Msg result = std::move(execDone->result);
        if (result.empty()) continue;
        if (const auto* f = result.as<CommandFailedMsg>()) {
          fail(base::Errc::internal, "command failed: " + f->what);
          return;
        }
        // update() receives the exec function's own message, not the ExecDoneMsg wrapping it.
        msg = std::move(result);
      }
      Cmd next;
      try {
        next = model.update(std::move(msg));
      } catch (const std::exception& e) {
        fail(base::Errc::internal, fmt::format("update failed: {}", e.what()));
        return;
      }
      exec(next);
      // Every handled message owes a frame; many messages in one round still produce at most one
      // draw.
      dirty = true;
    }
  }

  void renderFrame() {
    std::string view;
    try {
      view = model.view();
    } catch (const std::exception& e) {
      fail(base::Errc::internal, fmt::format("view failed: {}", e.what()));
      return;
    }
    // A failed write is treated like any other write failure, so a gone terminal ends as a
    // hang-up.
    if (auto st = renderer->render(view); !st) {
      failWrite(st.error());
      return;
    }
    // Set only after a successful render, and it paces the next one.
    lastFrame = Clock::now();
    dirty = false;
  }

  void deliver(std::vector<term::InputEvent>& events) {
    for (term::InputEvent& e : events) {
      if (auto* key = std::get_if<term::Key>(&e)) {
        // Keys go through the inbox, so they keep their order with all other messages.
        inbox.push(std::move(*key), false);
      } else if (auto* report = std::get_if<term::ModeReport>(&e)) {
        // The terminal's answer to syncQuery: values 1 and 2 switch synchronized output on, and
        // any other value leaves it off. The reply never reaches update().
        if (report->mode == 2026 && (report->value == 1 || report->value == 2)) renderer->setSynchronized(true);
      } else if (auto* focus = std::get_if<term::FocusReport>(&e)) {
        // Reports are dropped unless focus reporting was asked for.
        if (options.reportFocus) inbox.push(FocusMsg{focus->focused}, false);
      }
    }
    events.clear();
  }

  void readInput() {
    char buf[4096];
    ssize_t n = ::read(options.inputFd, buf, sizeof buf);
    // Interrupted or spurious reads are skipped and retried after the next poll().
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      inputOpen = false;
      // Raw mode has no end-of-file key: a terminal reads nothing more only when it hung up.
      if (isTty) fail(base::Errc::cancelled, "the terminal hung up");
      return;
    }
    std::vector<term::InputEvent> events;
    decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
    // The decoder's escape timeout is measured from this time.
    lastInput = Clock::now();
    deliver(events);
  }

  void handleSignals() {
    for (int sig : signals->take()) {
      if (sig == SIGWINCH) {
        // Only a size that actually changed reaches the renderer and the model.
        term::Size s = querySize();
        if (s != size) {
          size = s;
          renderer->setSize(s);
          inbox.push(WindowSizeMsg{s.width, s.height}, false);
        }
      } else {
        // Any other watched signal (SIGTERM, SIGHUP, SIGINT) ends the program with
        // Errc::cancelled.
        fail(base::Errc::cancelled, "terminated by signal " + signalName(sig));
      }
    }
  }

  void fireTimers() {
    // One `now` serves the whole pass, so every tick function due by then gets the same time.
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      // The timer is removed before it is called, so a throwing function leaves the map
      // consistent.
      Cmd::TickFn fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      Msg m;
      try {
        m = fn(now);
      } catch (const std::exception& e) {
        fail(base::Errc::internal, fmt::format("timer failed: {}", e.what()));
        return;
      }
      if (!m.empty()) inbox.push(std::move(m), false);
    }
  }

  // Milliseconds until something is due; -1 for none.
  int pollTimeout() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> due;
    auto earliest = [&](Clock::time_point t) {
      if (!due || t < *due) due = t;
    };
    // A frame deadline counts only while a frame is owed and the terminal is not suspended.
    if (dirty && !suspended) earliest(lastFrame + frameInterval);
    if (auto wait = decoder.pendingTimeout()) earliest(lastInput + *wait);
    if (!timers.empty()) earliest(timers.begin()->first);
    if (!due) return -1;
    if (*due <= now) return 0;
    // Rounds up, so poll() never wakes just before the deadline and spins. For example, 16.2 ms
    // left gives 17.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    // Capped at 60 s to fit an int; the next round simply recomputes.
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  base::Status run() {
    {
      std::lock_guard lock(inbox.mu);
      inbox.loopThread = std::this_thread::get_id();
    }
    if (auto st = setUp(); !st) return finish(st.error());
    if (done) return finish(std::nullopt);  // the terminal hung up while being set up
    // Queued before init()'s commands run, so it is the first message update() sees.
    inbox.push(WindowSizeMsg{size.width, size.height}, false);
    try {
      exec(model.init());
    } catch (const std::exception& e) {
      fail(base::Errc::internal, fmt::format("init failed: {}", e.what()));
    }
    // Bytes read before run() are decoded before anything from the input fd.
    if (!options.input.empty()) {
      std::vector<term::InputEvent> events;
      decoder.feed(options.input, events);
      lastInput = Clock::now();
      deliver(events);
    }
    while (!done) {
      handleMessages();
      if (done) break;
      // Rate-limited: a dirty frame waits until frameInterval has passed since the last one.
      if (dirty && !suspended && Clock::now() >= lastFrame + frameInterval) renderFrame();
      if (done) break;

      struct pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {inbox.wakeFd, POLLIN, 0};
      // The input is not read while an exec function owns the terminal, so its bytes go to that
      // function.
      const bool reading = inputOpen && !suspended;
      const int inputIndex = reading ? static_cast<int>(count) : -1;
      if (reading) fds[count++] = {options.inputFd, POLLIN, 0};
      const int signalIndex = signals ? static_cast<int>(count) : -1;
      if (signals) fds[count++] = {signals->fd(), POLLIN, 0};
      int ready = ::poll(fds, count, pollTimeout());
      if (ready < 0 && errno != EINTR) {
        fail(base::Errc::io, fmt::format("failed to wait for input: {}", std::strerror(errno)));
        break;
      }
      // POLLHUP and POLLERR also trigger a read, so end of input or a hang-up is noticed.
      if (ready > 0 && inputIndex >= 0 && (fds[inputIndex].revents & (POLLIN | POLLHUP | POLLERR))) readInput();
      // When a lone Esc has waited out the timeout, the decoder's held bytes are delivered as
      // keys.
      if (auto wait = decoder.pendingTimeout(); wait && Clock::now() >= lastInput + *wait) {
        std::vector<term::InputEvent> events;
        decoder.flush(events);
        lastInput = Clock::now();
        deliver(events);
      }
      if (ready > 0 && signalIndex >= 0 && (fds[signalIndex].revents & POLLIN)) handleSignals();
      fireTimers();
      reapWorkers();
    }
    return finish(std::nullopt);
  }

  base::Status finish(std::optional<base::Error> setupError) {
    // The inbox ends first, so senders blocked in send() return before their workers are joined.
    inbox.end();
    for (Worker& w : workers) w.thread.request_stop();
    workers.clear();  // joins
    // Without the alternate screen, the cursor is moved to row lines().size(), column 0, past the
    // drawn frame; the result is ignored.
    if (!options.altScreen && renderer && writer)
      (void)writer->write(term::seq::moveTo(static_cast<int>(renderer->lines().size()), 0));
    session.reset();  // puts the terminal back
    signals.reset();
    // A setup error wins over an error recorded during the run.
    if (setupError) return std::unexpected(*setupError);
    if (error) return std::unexpected(*error);
    return {};
  }
};

// The Inbox exists from construction, so senders can queue messages before run().
Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(std::move(options)), inbox_(std::make_shared<Inbox>()) {}

// Releases senders still waiting, for example when run() was never called.
Program::~Program() { inbox_->end(); }

base::Status Program::run() {
  Loop loop(*this);
  return loop.run();
}

}  // namespace tui
