#pragma once
// A small terminal emulator for tests: applies what a program writes to a grid of cells,
// so a test can compare the screen with what the view should show. Understands cursor
// moves, erasing, line feeds, auto wrap, wide characters and the private modes the
// runtime sets; colours and attributes are ignored. Thread-safe.
#include "term/writer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tui::testing {

class VtScreen : public term::Writer {
 public:
  VtScreen(int width, int height);

  base::Status write(std::string_view bytes) override;

  // Like a terminal window being resized: content is kept where it fits.
  void resize(int width, int height);

  // The screen as text: rows joined by '\n', trailing blanks of each row dropped.
  std::string text() const;
  std::string row(int index) const;

  // Everything written since the last clearRecord(), and how many times characters were
  // printed into each row.
  std::string written() const;
  int rowPrints(int index) const;
  void clearRecord();

  bool altScreen() const;
  bool cursorVisible() const;
  int writes() const;

  // Waits until `pred(text())` holds or `timeout` passes; returns whether it held.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void apply(std::string_view bytes);
  void csi(char priv, std::string_view params, char final);
  void print(std::string_view cluster, int width);
  void lineFeed();
  void eraseCells(int row, int from, int to);
  std::string rowText(int index) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int width_, height_;
  std::vector<std::vector<std::string>> cells_;  // "" marks the right half of a wide character
  int row_ = 0, col_ = 0;
  bool pendingWrap_ = false;
  bool autoWrap_ = true;
  bool alt_ = false;
  bool cursorVisible_ = true;
  std::string pending_;  // an escape sequence cut off at the end of a write
  std::string written_;
  std::vector<int> prints_;
  int writes_ = 0;
};

}  // namespace tui::testing
