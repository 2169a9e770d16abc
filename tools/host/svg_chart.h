// SVG line charts of time series, for `tarnix-host query --svg FILE`: the series that
// SeriesOfFrames finds in a reply, drawn as one line each on a time axis and a value axis with
// round ticks, in colours of their own, with a legend of display names below the plot. The
// document is self-contained (no scripts, styles from outside, fonts or links), so any browser
// shows it as it is. Pure functions, safe to call from any thread.
//
// The elements carry classes and data attributes that say what they are, so that a reader of
// the document (a test, a script) finds the plot area (rect class "plot"), the axes (g class
// "axis x" / "axis y" with one g class "tick" per tick, its value in "data-value": epoch
// milliseconds on the time axis), the series (path class "series" with "data-name") and the
// legend (g class "legend").
#pragma once

#include <string>
#include <vector>

#include "host/chart.h"

namespace tarnix::host {

struct SVGChartOptions {
  // Size of the whole picture in pixels; the legend adds a line per row below it.
  int width = 960;
  int height = 420;
  // A title above the plot (the query, say); none when empty.
  std::string title;
};

// The chart as an SVG document. Gaps (values that are not finite, and missing samples as
// WithGaps finds them) break a line; a point with
// gaps on both sides is drawn as a dot. With no finite point at all, the document holds an
// empty plot and the note "no points to chart".
std::string SVGChart(const std::vector<ChartSeries>& series, const SVGChartOptions& options);

}  // namespace tarnix::host
