#pragma once
// Commands: side effects that update() hands back to the runtime as data.
#include "tui/msg.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace tui {

// A command the runtime carries out after update() returns: a function run on a worker
// thread whose result (if not empty) comes back as a message, a timer, a batch of commands,
// or quitting. An empty Cmd does nothing. Cheap to copy.
class Cmd {
 public:
  using Clock = std::chrono::steady_clock;
  using Fn = std::function<Msg(std::stop_token)>;
  using TickFn = std::function<Msg(Clock::time_point)>;
  enum class Kind { none, run, tick, batch, quit, write, exec };

  Cmd() = default;

  // Runs `fn` on a worker thread. `fn` takes a std::stop_token (requested when the program
  // ends; the runtime joins its workers before run() returns) or nothing, and returns a
  // Msg, which may be empty for no message.
  template <class F>
  static Cmd run(F fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return make(Kind::run, Fn(std::move(fn)), {}, {}, {});
    } else {
      return make(Kind::run, Fn([f = std::move(fn)](std::stop_token) mutable { return Msg(f()); }), {}, {}, {});
    }
  }
  // After `delay`, calls `fn` with the time on the update thread and delivers its message.
  // Timers cost nothing while they wait.
  static Cmd tick(std::chrono::milliseconds delay, TickFn fn);
  static Cmd quit();
  // Writes `bytes` to the terminal as they are, between two frames (escapes the view may
  // not hold: the clipboard, a notification, the bell). Nothing happens when the output is
  // not a terminal.
  static Cmd write(std::string bytes);
  // Hands the terminal over to `fn`, run on a worker thread: the program leaves the
  // alternate screen and raw mode, stops reading input and drawing (messages are still
  // applied), and calls `fn`; then it takes the terminal back, draws everything afresh and
  // delivers `fn`'s message. For running the user's editor.
  template <class F>
  static Cmd exec(F fn) {
    return make(Kind::exec, Fn([f = std::move(fn)](std::stop_token) mutable { return Msg(f()); }), {}, {}, {});
  }
  // All of `cmds` at once (no order among them). Empty ones are dropped; one left is
  // returned as it is, none gives an empty Cmd.
  static Cmd batch(std::vector<Cmd> cmds);

  explicit operator bool() const { return node_ != nullptr; }
  Kind kind() const { return node_ ? node_->kind : Kind::none; }
  const Fn& fn() const { return node_->fn; }
  const TickFn& tickFn() const { return node_->tickFn; }
  std::chrono::milliseconds delay() const { return node_->delay; }
  const std::vector<Cmd>& children() const { return node_->children; }
  const std::string& bytes() const { return node_->bytes; }

 private:
  struct Node {
    Kind kind = Kind::none;
    Fn fn;
    TickFn tickFn;
    std::chrono::milliseconds delay{0};
    std::vector<Cmd> children;
    std::string bytes;
  };
  static Cmd make(Kind kind, Fn fn, TickFn tickFn, std::chrono::milliseconds delay, std::vector<Cmd> children,
                  std::string bytes = {});
  std::shared_ptr<const Node> node_;
};

// batch() written out: tui::batch(a, b, c).
template <class... C>
Cmd batch(C... cmds) {
  std::vector<Cmd> v;
  v.reserve(sizeof...(cmds));
  (v.push_back(std::move(cmds)), ...);
  return Cmd::batch(std::move(v));
}

}  // namespace tui
