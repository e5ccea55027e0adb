// A small program on the terminal UI runtime: a counter, a log in a scrollable viewport,
// a text input in a box and a spinner while a background command runs.
//   enter: add the input to the log   alt+enter: add a mark   ctrl+c, ctrl+d: quit
//   --pid-file PATH writes the process id there (for tests).
#include "style/palette.h"
#include "style/style.h"
#include "style/width.h"
#include "style/wrap.h"
#include "tui/program.h"
#include "tui/widgets/spinner.h"
#include "tui/widgets/textarea.h"
#include "tui/widgets/viewport.h"

#include <fmt/format.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The worker sends this back when its pretend work ends; number is count_ at submission, so the
// log says which submission finished.
struct WorkDoneMsg {
  int number = 0;
};

const style::Color kAccent = style::palette().accent;
const style::Color kGrey = style::palette().grey;

// update routes each message and submit starts background work; layout sizes the input and log
// from the window for the fixed rows view draws.
class DemoModel : public tui::Model {
 public:
  // The input starts one row high with newlines off; layout later grows it to at most five rows as
  // its text needs.
  DemoModel() {
    input_.setPlaceholder("Type something...");
    input_.setInsertNewline(false);
    input_.setCharLimit(4096);
    input_.setHeight(1);
    spinner_.setStyle(style::Style().foreground(kAccent));
  }

  tui::Cmd init() override { return input_.focus(); }

  tui::Cmd update(tui::Msg msg) override {
    if (const auto* size = msg.as<tui::WindowSizeMsg>()) {
      width_ = size->width;
      height_ = size->height;
      layout();
      refreshLog();
      return {};
    }
    if (const auto* done = msg.as<WorkDoneMsg>()) {
      busy_ = false;
      entries_.push_back(fmt::format("  (work #{} done)", done->number));
      refreshLog();
      return {};
    }
    // Returning no command once busy_ is false ends the chain of ticks, so the spinner halts when
    // the work is done.
    if (msg.is<tui::widgets::SpinnerTickMsg>()) {
      if (!busy_) return {};
      return spinner_.update(msg);
    }
    if (const auto* key = msg.as<tui::KeyMsg>()) {
      const std::string name = key->name();
      // These keys are handled before the text area sees them, so enter never reaches it.
      if (name == "ctrl+c" || name == "ctrl+d") return tui::Cmd::quit();
      if (name == "enter") return submit();
      if (name == "alt+enter") {
        ++count_;
        entries_.push_back("★ alt+enter");
        refreshLog();
        return {};
      }
    }
    // layout runs between the two updates because typing can change the input's height, which the
    // log's height depends on.
    tui::Cmd a = input_.update(msg);
    layout();
    tui::Cmd b = log_.update(msg);
    return tui::batch(a, b);
  }

  std::string view() const override {
    if (width_ == 0) return "Initializing...";
    std::string out;
    out += style::Style().bold().foreground(kAccent).render("tui demo");
    out += style::Style().foreground(kGrey).render(fmt::format("  count: {} · size: {}x{}", count_, width_, height_));
    out += "\n";
    std::string rule;
    for (int i = 0; i < width_; ++i) rule += "─";
    out += style::Style().foreground(kGrey).render(rule) + "\n";
    out += log_.view() + "\n";
    // The spinner row is written even when idle, so the row count stays fixed: header, rule, log,
    // spinner, input plus two border rows and help add up to log height + input height + 6.
    out += (busy_ ? spinner_.view() + " working..." : std::string()) + "\n";
    style::Style box;
    box.border(style::Border::rounded()).borderForeground(kAccent).padding(0, 1).width(std::max(width_ - 2, 20));
    out += box.render(input_.view()) + "\n";
    out += style::Style().italic().foreground(kGrey).render("enter: submit · alt+enter: mark · ctrl+c: quit");
    return out;
  }

  int count() const { return count_; }

 private:
  tui::Cmd submit() {
    const std::string text = input_.value();
    // Input that is empty or holds only spaces and newlines is ignored: no count, no entry, no
    // work.
    if (text.find_first_not_of(" \n") == std::string::npos) return {};
    ++count_;
    entries_.push_back("› " + text);
    input_.reset();
    layout();
    refreshLog();
    busy_ = true;
    const int number = count_;
    // Pretend to work for a moment on a worker thread; quitting stops it at once.
    tui::Cmd work = tui::Cmd::run([number](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate never holds, so the wait ends after 400 ms or as soon as stop is requested.
      cv.wait_for(lock, stop, 400ms, [] { return false; });
      return tui::Msg(WorkDoneMsg{number});
    });
    return tui::batch(spinner_.tick(), work);
  }

  void layout() {
    input_.setWidth(std::max(width_ - 4, 16));
    int rows = 0;
    const int w = std::max(width_ - 4, 1);
    const std::string value = input_.value();
    // Each line takes displayWidth / w + 1 rows: at w = 76 a 160-cell line takes 160 / 76 + 1 = 3.
    // w is at least 1, so width_ 0 before the first size message cannot divide by zero.
    for (std::string_view line : style::splitLines(value)) rows += style::displayWidth(line) / w + 1;
    input_.setHeight(std::clamp(rows, 1, 5));
    log_.setWidth(width_);
    // With a 24-row window and a one-row input, the log gets 24 − 1 − 6 = 17 rows and fills the
    // screen exactly; it never drops below 1.
    log_.setHeight(std::max(height_ - input_.height() - 6, 1));
  }

  void refreshLog() {
    std::string content;
    for (const std::string& e : entries_) content += (content.empty() ? "" : "\n") + e;
    log_.setContent(style::wrap(content, std::max(width_, 1)));
    log_.gotoBottom();
  }

  int width_ = 0, height_ = 0;
  int count_ = 0;
  bool busy_ = false;
  std::vector<std::string> entries_;
  tui::widgets::TextArea input_;
  tui::widgets::Viewport log_;
  tui::widgets::Spinner spinner_;
};

}  // namespace

int main(int argc, char** argv) {
  // The bound i + 1 < argc makes sure a path follows the flag; a file that cannot be opened is
  // skipped silently.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--pid-file") {
      if (FILE* f = std::fopen(argv[i + 1], "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
      }
    }
  }
  style::setColorProfile(style::detectColorProfile());
  DemoModel model;
  tui::Program program(model);
  auto status = program.run();
  if (!status) {
    std::fprintf(stderr, "tui_demo: %s\n", status.error().message.c_str());
    return 1;
  }
  std::printf("bye: count=%d\n", model.count());
  return 0;
}
