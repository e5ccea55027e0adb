#pragma once
// A time-series line chart drawn with braille dots: value labels and axis on the left,
// time axis and time labels below, one colour per data set.
#include "chart/braille_canvas.h"
#include "style/style.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace chart {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// One sample on the time axis.
struct TimePoint {
  Millis time{};
  double value = 0;
  bool operator==(const TimePoint&) const = default;
};

// The value-axis label for `value` when neighbouring labels are `step` apart on an axis
// whose largest bound is `magnitude` away from zero: enough
// decimals to tell neighbours apart, thousands shortened to k, M, G, T.
std::string formatAxisValue(double value, double step, double magnitude);

class TimeSeriesChart {
 public:
  // `width` x `height` cells for the whole chart, axes and labels included. The two bottom
  // rows hold the time axis and its labels; the rest is the plot.
  TimeSeriesChart(int width, int height);

  // Time and value spans of the axes, which are also the visible spans. Reversed bounds
  // are swapped.
  void setTimeRange(Millis min, Millis max);
  void setValueRange(double min, double max);
  // Text of a time label. Without a formatter (or without a time range) no time labels
  // are drawn.
  void setTimeLabelFormatter(std::function<std::string(Millis)> format);

  void setAxisStyle(style::Style s) { axisStyle_ = std::move(s); }
  void setLabelStyle(style::Style s) { labelStyle_ = std::move(s); }
  // The default data set is the one `push` adds to.
  void setStyle(style::Style s) { dataSet("").style = std::move(s); }
  void setDataSetStyle(const std::string& name, style::Style s) { dataSet(name).style = std::move(s); }

  void push(TimePoint p) { dataSet("").points.push_back(p); }
  void pushDataSet(const std::string& name, TimePoint p) { dataSet(name).points.push_back(p); }

  // Draws the axes with their labels, then every data set in the order they were first
  // named, consecutive points joined by lines. Non-finite values break the line.
  void drawAll();

  // The drawn chart, rows joined by line feeds (no line feed at the end); every row is
  // `width` cells wide.
  std::string view() const;

  int width() const { return width_; }
  int height() const { return height_; }
  double valueMin() const { return valueMin_; }
  double valueMax() const { return valueMax_; }
  Millis timeMin() const { return timeMin_; }
  Millis timeMax() const { return timeMax_; }

 private:
  struct DataSet {
    std::string name;
    style::Style style;
    std::vector<TimePoint> points;
  };
  DataSet& dataSet(const std::string& name);
  std::vector<std::string> valueLabels(int plotRows) const;
  std::string timeLabelRow(int labelWidth, int plotColumns, std::string& axisRow) const;

  int width_;
  int height_;
  Millis timeMin_{}, timeMax_{};
  bool hasTimeRange_ = false;
  double valueMin_ = 0, valueMax_ = 1;
  std::function<std::string(Millis)> timeFormat_;
  style::Style axisStyle_, labelStyle_;
  std::vector<DataSet> dataSets_;
  std::vector<std::string> rows_;
};

}  // namespace chart
