/*
 * Cycles through a list of frames, advanced by tick messages that carry the spinner's id and a
 * tag. tick schedules one message after the interval; update accepts a message only when its id
 * and tag match, then moves to the next frame, increments the tag and schedules the next tick, so
 * a message from any other chain is ignored.
 */
#include "tui/widgets/spinner.h"

#include <algorithm>
#include <atomic>

namespace tui::widgets {
namespace {
// Starts at 1, and fetch_add gives distinct ids even when spinners are built on several threads.
std::atomic<int> gNextId{1};
}  // namespace

Spinner::Spinner() : Spinner({"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}, std::chrono::milliseconds(100)) {}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : id_(gNextId.fetch_add(1)), frames_(std::move(frames)), interval_(interval) {
  // One empty frame keeps the modulo in frame() and viewAfter from dividing by zero.
  if (frames_.empty()) frames_.emplace_back();
}

void Spinner::setFrames(std::vector<std::string> frames, std::chrono::milliseconds interval) {
  frames_ = std::move(frames);
  if (frames_.empty()) frames_.emplace_back();
  interval_ = interval;
  // tag_ is left as it was, so a tick already scheduled still advances the new frames.
  frame_ = 0;
}

const std::string& Spinner::frame() const { return frames_[frame_ % frames_.size()]; }

std::string Spinner::viewAfter(std::chrono::steady_clock::duration elapsed) const {
  // A zero or negative interval always shows the first frame, and a negative elapsed time is
  // clamped to 0. With 100 ms and 250 ms elapsed, steps is 2, which shows frames_[2 % 8].
  const auto steps = interval_.count() > 0 ? elapsed / interval_ : 0;
  return style_.render(frames_[static_cast<std::size_t>(std::max<decltype(steps)>(steps, 0)) % frames_.size()]);
}

Cmd Spinner::tick() const {
  // Captures copies of the id and tag, so the returned command holds no reference to the spinner.
  const int id = id_, tag = tag_;
  return Cmd::tick(interval_, [id, tag](std::chrono::steady_clock::time_point t) {
    return Msg(SpinnerTickMsg{id, tag, t});
  });
}

Cmd Spinner::update(const Msg& msg) {
  const auto* t = msg.as<SpinnerTickMsg>();
  if (!t || t->id != id_ || t->tag != tag_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  // Moving to a new tag makes every tick issued with the old one stale, which leaves a single
  // chain advancing the spinner.
  ++tag_;
  return tick();
}

}  // namespace tui::widgets
