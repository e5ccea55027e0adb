#pragma once
// A spinner: frames shown one after another at a fixed interval.
#include "style/style.h"
#include "tui/cmd.h"

#include <chrono>
#include <string>
#include <vector>

namespace tui::widgets {

// Advances the spinner that issued it, and no other.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
  std::chrono::steady_clock::time_point time;
};

class Spinner {
 public:
  // Braille dots, one frame every 100 ms.
  Spinner();
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);

  void setFrames(std::vector<std::string> frames, std::chrono::milliseconds interval);
  void setStyle(style::Style s) { style_ = s; }
  int id() const { return id_; }
  std::chrono::milliseconds interval() const { return interval_; }

  // Starts (or keeps) the spinner going: after one interval a SpinnerTickMsg for this
  // spinner arrives. Several running tick chains never speed it up: a tick advances the
  // spinner only when it carries the spinner's current tag, and only one does.
  Cmd tick() const;
  // On its own tick: the next frame, and the command for the tick after it. Any other
  // message: nothing.
  Cmd update(const Msg& msg);

  // The current frame, unstyled and styled.
  const std::string& frame() const;
  std::string view() const { return style_.render(frame()); }
  // The frame shown `elapsed` after the spinner started, styled, for a caller that keeps
  // its own clock instead of running ticks.
  std::string viewAfter(std::chrono::steady_clock::duration elapsed) const;

 private:
  int id_;
  int tag_ = 0;
  std::size_t frame_ = 0;
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  style::Style style_;
};

}  // namespace tui::widgets
