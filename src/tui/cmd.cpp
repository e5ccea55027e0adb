/*
 * Builds Cmd values: each factory fills one shared Node through make, and batch drops empty
 * commands before wrapping the rest.
 */
#include "tui/cmd.h"

namespace tui {

Cmd Cmd::make(Kind kind, Fn fn, TickFn tickFn, std::chrono::milliseconds delay, std::vector<Cmd> children,
              std::string bytes) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->fn = std::move(fn);
  node->tickFn = std::move(tickFn);
  node->delay = delay;
  node->children = std::move(children);
  node->bytes = std::move(bytes);
  Cmd c;
  c.node_ = std::move(node);
  return c;
}

Cmd Cmd::tick(std::chrono::milliseconds delay, TickFn fn) { return make(Kind::tick, {}, std::move(fn), delay, {}); }

Cmd Cmd::quit() { return make(Kind::quit, {}, {}, {}, {}); }

Cmd Cmd::write(std::string bytes) {
  // An empty write becomes the empty Cmd, which does nothing.
  if (bytes.empty()) return {};
  return make(Kind::write, {}, {}, {}, {}, std::move(bytes));
}

Cmd Cmd::batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  kept.reserve(cmds.size());
  for (Cmd& c : cmds)
    if (c) kept.push_back(std::move(c));
  if (kept.empty()) return {};
  // Example: a batch of {empty, a, empty} returns a itself rather than a batch of one.
  if (kept.size() == 1) return std::move(kept.front());
  return make(Kind::batch, {}, {}, {}, std::move(kept));
}

}  // namespace tui
