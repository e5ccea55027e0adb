/*
 * Draws a time-series line chart as text rows. drawAll builds the value labels first, and their
 * width fixes the label column. It then plots each data set on a braille canvas scaled to the time
 * and value ranges. Next it writes each plot row as label, axis character and runs of
 * same-coloured cells styled by their data set, ending with a time axis row and a time label row.
 * The rows are kept in rows_, so view gives an empty string before the first drawAll and the old
 * drawing until drawAll runs again. Data sets take their colour index from their position.
 */
#include "chart/line_chart.h"

#include "style/width.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace chart {
namespace {

constexpr std::string_view kAxisVertical = "│";
constexpr std::string_view kAxisTick = "┤";
constexpr std::string_view kAxisCorner = "└";
constexpr std::string_view kAxisHorizontal = "─";
constexpr std::string_view kAxisTimeTick = "┬";

std::string padLeft(std::string_view text, int width) {
  const int w = style::displayWidth(text);
  // Pads by display columns, not bytes; text already wider comes back unchanged.
  std::string out(static_cast<std::size_t>(std::max(width - w, 0)), ' ');
  out += text;
  return out;
}

// Drops a minus sign from a label that shows zero ("-0.00" -> "0.00").
std::string withoutNegativeZero(std::string s) {
  // "-0.00" loses its sign, while "-0.01" keeps it because of the 1.
  if (s.empty() || s[0] != '-') return s;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] != '0' && s[i] != '.') return s;
  return s.substr(1);
}

// `base` moved by `offset` milliseconds, kept within the range of the clock.
Millis offsetTime(Millis base, double offset) {
  // The int64 limit is about 9.22e18, so clamping to 9.2e18 keeps the conversion below in range
  // for huge offsets or bases near either end.
  constexpr double kLimit = 9.2e18;  // just inside the 64-bit range
  const double at = std::clamp(static_cast<double>(base.time_since_epoch().count()) + offset, -kLimit, kLimit);
  return Millis(std::chrono::milliseconds(static_cast<std::int64_t>(at)));
}

}  // namespace

std::string formatAxisValue(double value, double step, double magnitude) {
  if (!std::isfinite(value)) return "?";
  const double m = std::fabs(magnitude);
  // From 1e15 up no suffix applies; three significant digits are shown instead.
  if (m >= 1e15) return fmt::format("{:.3g}", value);
  double divisor = 1;
  std::string_view suffix;
  if (m >= 1e12) {
    divisor = 1e12;
    suffix = "T";
  } else if (m >= 1e9) {
    divisor = 1e9;
    suffix = "G";
  } else if (m >= 1e6) {
    divisor = 1e6;
    suffix = "M";
  } else if (m >= 1e4) {
    divisor = 1e3;
    suffix = "k";
  }
  // Decimals follow the step in the chosen unit. Step 0.0667 has log10 about -1.18, floor -2,
  // giving 2 decimals; step 0.5 gives 1 and step 10 gives 0. A zero or non-finite step keeps 2.
  const double scaledStep = std::fabs(step) / divisor;
  int decimals = 2;
  if (std::isfinite(scaledStep) && scaledStep > 0)
    decimals = std::max(0, static_cast<int>(-std::floor(std::log10(scaledStep))));
  // A step under a millionth would need more than six decimals, so three significant digits are
  // used without suffix.
  if (decimals > 6) return withoutNegativeZero(fmt::format("{:.3g}", value));
  return withoutNegativeZero(fmt::format("{:.{}f}", value / divisor, decimals)) + std::string(suffix);
}

// A height of at least 3 leaves one plot row above the two axis rows. The unnamed default data set
// is created first and so holds index 0, colour 0.
TimeSeriesChart::TimeSeriesChart(int width, int height) : width_(std::max(width, 4)), height_(std::max(height, 3)) {
  dataSets_.push_back(DataSet{});
}

// Looks up a name or appends it, so the first mention of a name fixes its colour index.
TimeSeriesChart::DataSet& TimeSeriesChart::dataSet(const std::string& name) {
  for (DataSet& d : dataSets_)
    if (d.name == name) return d;
  dataSets_.push_back(DataSet{name, {}, {}});
  return dataSets_.back();
}

void TimeSeriesChart::setTimeRange(Millis min, Millis max) {
  // Besides storing the bounds, this turns on time labels, which also need a formatter.
  if (max < min) std::swap(min, max);
  timeMin_ = min;
  timeMax_ = max;
  hasTimeRange_ = true;
}

void TimeSeriesChart::setValueRange(double min, double max) {
  // A non-finite bound leaves the previous range in place, which starts as 0 to 1.
  if (!std::isfinite(min) || !std::isfinite(max)) return;
  if (max < min) std::swap(min, max);
  valueMin_ = min;
  valueMax_ = max;
}

void TimeSeriesChart::setTimeLabelFormatter(std::function<std::string(Millis)> format) {
  timeFormat_ = std::move(format);
}

std::vector<std::string> TimeSeriesChart::valueLabels(int plotRows) const {
  std::vector<std::string> labels(static_cast<std::size_t>(plotRows));
  const double span = valueMax_ - valueMin_;
  // Every row of a short plot, every other row (counted from the bottom) of a taller one,
  // and always the top row.
  const int every = plotRows <= 5 ? 1 : 2;
  // step is the value gap between two labelled rows, so the decimals suit the labels shown. With 4
  // rows over 4.9 to 5.1, step = 0.2 / 3 = 0.0667, giving the labels 5.10, 5.03, 4.97 and 4.90.
  const double step = plotRows > 1 ? span / (plotRows - 1) * every : span;
  const double magnitude = std::max(std::fabs(valueMin_), std::fabs(valueMax_));
  for (int r = 0; r < plotRows; ++r) {
    // With 6 rows the labelled rows are 5, 3, 1 and 0.
    const bool labelled = r == 0 || (plotRows - 1 - r) % every == 0;
    if (!labelled) continue;
    const double v = plotRows > 1 ? valueMax_ - span * r / (plotRows - 1) : (valueMin_ + valueMax_) / 2;
    labels[static_cast<std::size_t>(r)] = formatAxisValue(v, step, magnitude);
  }
  return labels;
}

std::string TimeSeriesChart::timeLabelRow(int labelWidth, int plotColumns, std::string& axisRow) const {
  // The row spans the label column, the one axis column and the plot.
  const int total = labelWidth + 1 + plotColumns;
  std::vector<bool> tick(static_cast<std::size_t>(plotColumns), false);
  std::string labels;
  if (hasTimeRange_ && timeFormat_) {
    const double span = static_cast<double>(timeMax_.time_since_epoch().count()) -
                        static_cast<double>(timeMin_.time_since_epoch().count());
    // Places labels centred under `ticks` (clamped to the row); false when two would touch.
    auto place = [&](const std::vector<int>& ticks, std::string& row, std::vector<bool>& marks) {
      row.clear();
      marks.assign(static_cast<std::size_t>(plotColumns), false);
      int used = 0;  // columns of `row` written so far
      for (int t : ticks) {
        Millis at = timeMin_;
        if (span > 0 && plotColumns > 1) at = offsetTime(timeMin_, span * t / (plotColumns - 1));
        const std::string text = timeFormat_(at);
        const int w = style::displayWidth(text);
        // A label is centred on its tick column and shifted inward to fit. It is refused if it
        // starts under two columns after the previous label, or runs past the row, and the caller
        // then tries fewer labels.
        const int start = std::clamp(labelWidth + 1 + t - w / 2, 0, std::max(total - w, 0));
        if (start < used + (used > 0 ? 2 : 0) || start + w > total) return false;
        row.append(static_cast<std::size_t>(start - used), ' ');
        row += text;
        used = start + w;
        marks[static_cast<std::size_t>(t)] = true;
      }
      row.append(static_cast<std::size_t>(std::max(total - used, 0)), ' ');
      return true;
    };
    // The first label's width stands in for all labels when estimating how many fit.
    const int sample = std::max(style::displayWidth(timeFormat_(timeMin_)), 1);
    bool placed = false;
    if (span > 0) {
      // As many evenly spread labels as fit, first and last at the ends of the axis.
      for (int n = std::max((plotColumns - 1) / (sample + 4) + 1, 2); n >= 2 && !placed; --n) {
        std::vector<int> ticks;
        for (int i = 0; i < n; ++i)
          ticks.push_back(static_cast<int>(std::lround(static_cast<double>(i) * (plotColumns - 1) / (n - 1))));
        placed = place(ticks, labels, tick);
      }
    }
    // Fallback: one label at the left end, or in the middle when the range has no span. If even
    // that fails, the row is blank and the axis has no ticks.
    if (!placed && !place({span > 0 ? 0 : plotColumns / 2}, labels, tick)) {
      labels.clear();
      tick.assign(static_cast<std::size_t>(plotColumns), false);
    }
    if (labels.empty()) labels.assign(static_cast<std::size_t>(total), ' ');
  } else {
    labels.assign(static_cast<std::size_t>(total), ' ');
  }
  axisRow.assign(static_cast<std::size_t>(labelWidth), ' ');
  axisRow += kAxisCorner;
  // Columns with a label get a tick in the axis row.
  for (int c = 0; c < plotColumns; ++c) axisRow += tick[static_cast<std::size_t>(c)] ? kAxisTimeTick : kAxisHorizontal;
  return labels;
}

void TimeSeriesChart::drawAll() {
  rows_.clear();
  const int plotRows = std::max(height_ - 2, 1);
  const std::vector<std::string> labels = valueLabels(plotRows);
  int labelWidth = 0;
  for (const std::string& l : labels) labelWidth = std::max(labelWidth, style::displayWidth(l));
  // The label column is capped at width - 2 so that the axis and a plot column remain; longer
  // labels are truncated.
  labelWidth = std::min(labelWidth, std::max(width_ - 2, 0));
  const int plotColumns = std::max(width_ - labelWidth - 1, 1);

  BrailleCanvas canvas(plotColumns, plotRows);
  // Dots run left to right from 0 to maxX and top down from 0 to maxY, so toY maps valueMax to 0
  // and valueMin to maxY. A zero span puts every point at the centre.
  const double maxX = canvas.dotWidth() - 1, maxY = canvas.dotHeight() - 1;
  const double t0 = static_cast<double>(timeMin_.time_since_epoch().count());
  const double tSpan = static_cast<double>(timeMax_.time_since_epoch().count()) - t0;
  const double vSpan = valueMax_ - valueMin_;
  auto toX = [&](Millis t) {
    if (tSpan <= 0) return maxX / 2;
    return (static_cast<double>(t.time_since_epoch().count()) - t0) / tSpan * maxX;
  };
  auto toY = [&](double v) {
    if (vSpan <= 0) return maxY / 2;
    return (valueMax_ - v) / vSpan * maxY;
  };
  for (std::size_t i = 0; i < dataSets_.size(); ++i) {
    const int color = static_cast<int>(i);
    bool havePrevious = false;
    double px = 0, py = 0;
    for (const TimePoint& p : dataSets_[i].points) {
      // A non-finite value breaks the line; the next finite point starts afresh.
      if (!std::isfinite(p.value)) {
        havePrevious = false;
        continue;
      }
      const double x = toX(p.time), y = toY(p.value);
      // A lone point is drawn as a zero-length line so it still shows.
      if (havePrevious)
        canvas.drawLine(px, py, x, y, color);
      else
        canvas.drawLine(x, y, x, y, color);
      px = x;
      py = y;
      havePrevious = true;
    }
  }

  for (int r = 0; r < plotRows; ++r) {
    std::string row;
    const std::string& label = labels[static_cast<std::size_t>(r)];
    row += labelStyle_.render(padLeft(style::truncate(label, labelWidth), labelWidth));
    row += axisStyle_.render(label.empty() ? kAxisVertical : kAxisTick);
    // Runs of cells with the same colour share one styled piece.
    int c = 0;
    while (c < plotColumns) {
      const int color = canvas.cellColor(c, r);
      std::string run;
      while (c < plotColumns && canvas.cellColor(c, r) == color) {
        if (canvas.cellEmpty(c, r))
          run += ' ';
        else
          appendBraille(run, static_cast<std::uint8_t>(canvas.cellRune(c, r) - 0x2800));
        ++c;
      }
      // A colour index outside the data sets, such as for cells with none, is written unstyled.
      if (color < 0 || static_cast<std::size_t>(color) >= dataSets_.size())
        row += run;
      else
        row += dataSets_[static_cast<std::size_t>(color)].style.render(run);
    }
    rows_.push_back(std::move(row));
  }
  std::string axisRow;
  // The label row call also fills axisRow, so both bottom rows share one tick layout.
  std::string timeLabels = timeLabelRow(labelWidth, plotColumns, axisRow);
  rows_.push_back(axisStyle_.render(axisRow));
  rows_.push_back(labelStyle_.render(timeLabels));
}

std::string TimeSeriesChart::view() const {
  std::string out;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows_[i];
  }
  return out;
}

}  // namespace chart
