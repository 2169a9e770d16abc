// Terminal line charts of time series frames, for `tarnix-host query --chart`. Every frame
// with a time field and number fields contributes one series per number field; the series are
// drawn on one grid of character cells with a value axis on the left, the time range below and a
// legend of display names. Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "data/frame.h"

namespace tarnix::host {

// One series to draw: its display name and its points (milliseconds since the epoch, value).
// Points that are not finite are gaps.
struct ChartSeries {
  std::string name;
  std::vector<std::pair<double, double>> points;
};

struct ChartOptions {
  // Plot area in character cells (without the axis labels and the legend).
  int width = 72;
  int height = 16;
  // Colour each series with ANSI escapes (for terminals).
  bool color = false;
};

// The series of `frames`: one per number field of each frame that has a time field, named by
// its display name (the field config's display name, else the frame and field name with the
// field's labels, as a dashboard legend shows them).
std::vector<ChartSeries> SeriesOfFrames(const data::Frames& frames);

// The series with a gap (a point that is not finite) inserted wherever two neighbouring points
// lie more than twice the series' smallest step apart: missing samples break a line, as a
// dashboard draws them, instead of being bridged. Both charts draw their series through this.
std::vector<ChartSeries> WithGaps(const std::vector<ChartSeries>& series);

// The chart as text lines ending in "\n"; a one-line note when there is nothing to draw.
std::string TerminalChart(const std::vector<ChartSeries>& series, const ChartOptions& options);

}  // namespace tarnix::host
