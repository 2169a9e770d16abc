/*
 * Builds an SVG line chart as one string, in a single pass from background to legend. The finite
 * points set the data range, which is widened where it would be empty; ticks are chosen from that
 * range, and two mappings turn times and values into pixels for both the axes and the lines. The
 * order matters: the value scale runs between the outer ticks, so ticks must exist before anything
 * is placed. Text from the caller is escaped on its way into the document.
 */
#include "host/svg_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>

namespace tarnix::host {
namespace {

// Ten colours that stay apart from each other on white, used in turn.
constexpr const char* kColors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
constexpr size_t kColorCount = sizeof(kColors) / sizeof(kColors[0]);

// Margins around the plot area, in pixels.
constexpr double kLeft = 72, kRight = 24, kTop = 36, kBottom = 48;
// Height of a legend row in pixels, used both to size the document and to place the entries.
constexpr double kLegendRow = 18;

// Works for element text and for quoted attribute values. Bytes are read as unsigned so that those
// of UTF-8 sequences, 0x80 and up, pass through; as negative chars they would compare below 0x20
// and become spaces.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += ' ';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The exact text of a double for data attributes: the shortest fixed-point form that reads
// back as the same double.
std::string Exact(double v) {
  // Fixed notation needs 309 digits for the largest doubles and over 320 characters for the
  // smallest, so 400 holds any finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An axis range with its ticks. The step is kept because the labels take their precision from it.
struct Ticks {
  double lo, hi, step;
  std::vector<double> values;
};

// Round value ticks (1, 2 or 5 times a power of ten) covering [v0, v1], at most about six.
Ticks ValueTicks(double v0, double v1) {
  // Needs v1 > v0, since the logarithm of a zero span is not finite. For 0 to 37, raw is 7.4 and
  // mag 1; steps 1, 2 and 5 give more than 6 intervals, so the step is 10 and the ticks run from 0
  // to 40. The factor 10 is enough in the last resort because raw is below 10 * mag.
  double span = v1 - v0;
  double raw = span / 5;
  double mag = std::pow(10, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * mag;
    if (span / step <= 6) break;
  }
  Ticks t;
  t.step = step;
  t.lo = std::floor(v0 / step) * step;
  t.hi = std::ceil(v1 / step) * step;
  if (t.hi == t.lo) t.hi = t.lo + step;
  // Multiplying by i avoids adding up rounding errors, and the small tolerance keeps the top tick
  // when its sum lands just above hi.
  for (int i = 0; t.lo + i * step <= t.hi + step * 1e-9; i++) t.values.push_back(t.lo + i * step);
  return t;
}

std::string ValueLabel(double v, double step) {
  char buf[40];
  // Rounding can leave the zero tick as a tiny or negative zero, which could print as "-0".
  if (std::fabs(v) < step * 1e-9) v = 0;
  double a = std::max(std::fabs(v), step);
  if (a >= 1e6 || step < 1e-4) {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  } else {
    // As many decimals as the step needs: 0.05 gives 2, 0.5 gives 1, 20 gives 0. The 1e-9 stops a
    // logarithm that falls just under a whole number from adding a decimal.
    int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  }
  return buf;
}

// Time ticks at round wall-clock steps (UTC), at most about eight; values in epoch ms.
Ticks TimeTicks(double t0, double t1) {
  constexpr double kS = 1000, kM = 60 * kS, kH = 60 * kM, kD = 24 * kH;
  constexpr double kSteps[] = {1,       10,      100,     kS,      2 * kS,  5 * kS,  10 * kS,
                               15 * kS, 30 * kS, kM,      2 * kM,  5 * kM,  10 * kM, 15 * kM,
                               30 * kM, kH,      2 * kH,  3 * kH,  6 * kH,  12 * kH, kD,
                               2 * kD,  7 * kD,  14 * kD, 30 * kD, 91 * kD, 365 * kD};
  double span = t1 - t0;
  double step = kSteps[std::size(kSteps) - 1];
  // The steps ascend, so the first that fits is the finest: one hour is 12 steps of 5 minutes, too
  // many, but 6 of 10 minutes. Spans beyond 8 * 365 days keep the largest step and get more ticks.
  for (double s : kSteps) {
    if (span / s <= 8) {
      step = s;
      break;
    }
  }
  Ticks t;
  t.step = step;
  t.lo = t0;
  t.hi = t1;
  // Ticks are multiples of the step counted from the epoch, so steps of several days do not follow
  // the starts of months or years.
  for (double v = std::ceil(t0 / step) * step; v <= t1; v += step) t.values.push_back(v);
  return t;
}

std::string TimeText(double ms, const char* format) {
  // Floor, not truncation, puts a time before 1970 in the second that contains it: -500 ms belongs
  // to second -1.
  std::time_t secs = static_cast<std::time_t>(std::floor(ms / 1000));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The format follows the step, so that neighbouring ticks get different labels. The double fmod
// keeps milliseconds in 0 to 999 for negative times and agrees with the floor in TimeText: -500 ms
// gives 23:59:59.500.
std::string TimeLabel(double ms, double step) {
  if (step < 1000) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%03d", TimeText(ms, "%H:%M:%S").c_str(),
                  static_cast<int>(std::fmod(std::fmod(ms, 1000) + 1000, 1000)));
    return buf;
  }
  if (step < 60 * 1000) return TimeText(ms, "%H:%M:%S");
  if (step < 24 * 3600 * 1000.0) return TimeText(ms, "%H:%M");
  return TimeText(ms, "%Y-%m-%d");
}

}  // namespace

std::string SVGChart(const std::vector<ChartSeries>& given, const SVGChartOptions& options) {
  const std::vector<ChartSeries> series = WithGaps(given);
  // The lower limits on width and height keep the plot area positive inside the margins, at least
  // 104 by 66 pixels.
  const double width = std::max(options.width, 200);
  const double plot_bottom = std::max(options.height, 150) - kBottom;
  // The legend extends the picture below the requested height: 420 with three series becomes 372 +
  // 48 + 54 + 8 = 482.
  const double height = plot_bottom + kBottom + kLegendRow * series.size() + 8;
  const double px0 = kLeft, px1 = width - kRight, py0 = kTop, py1 = plot_bottom;

  // The bounds start inverted, so the first finite point replaces them; if they are still inverted
  // afterwards, there was no point to draw.
  double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
  double v0 = t0, v1 = -t0;
  for (const ChartSeries& s : series) {
    for (const auto& [t, v] : s.points) {
      if (!std::isfinite(v) || !std::isfinite(t)) continue;
      t0 = std::min(t0, t), t1 = std::max(t1, t);
      v0 = std::min(v0, v), v1 = std::max(v1, v);
    }
  }
  const bool empty = !(t0 <= t1);
  if (empty) t0 = 0, t1 = 60000, v0 = 0, v1 = 1;
  // A flat series needs a span for the ticks and the scale: 50 becomes 45 to 55, and 0 becomes -1
  // to 1.
  if (v0 == v1) {
    double pad = v0 == 0 ? 1 : std::fabs(v0) * 0.1;
    v0 -= pad, v1 += pad;
  }
  // A single time would make X divide by zero, so it gets a one-minute window around it.
  if (t0 == t1) t0 -= 30000, t1 += 30000;
  Ticks vt = ValueTicks(v0, v1);
  Ticks tt = TimeTicks(t0, t1);
  auto X = [&](double t) { return px0 + (t - t0) / (t1 - t0) * (px1 - px0); };
  // SVG y grows downwards, hence the subtraction from the bottom edge. Scaling by the tick range
  // puts the outer ticks on the plot's edges.
  auto Y = [&](double v) { return py1 - (v - vt.lo) / (vt.hi - vt.lo) * (py1 - py0); };

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) + "\" height=\"" +
         Num(height) + "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  if (!options.title.empty()) {
    out += "<text class=\"title\" x=\"" + Num(px0) + "\" y=\"22\" font-size=\"14\">" +
           Escape(options.title) + "</text>\n";
  }
  out += "<rect class=\"plot\" x=\"" + Num(px0) + "\" y=\"" + Num(py0) + "\" width=\"" +
         Num(px1 - px0) + "\" height=\"" + Num(py1 - py0) +
         "\" fill=\"none\" stroke=\"#cccccc\"/>\n";

  // Value axis: grid lines and labels at the ticks.
  out += "<g class=\"axis y\">\n";
  for (double v : vt.values) {
    double y = Y(v);
    out += "<g class=\"tick\" data-value=\"" + Exact(v) + "\"><line x1=\"" + Num(px0) + "\" y1=\"" +
           Num(y) + "\" x2=\"" + Num(px1) + "\" y2=\"" + Num(y) +
           "\" stroke=\"#eeeeee\"/><text x=\"" + Num(px0 - 6) + "\" y=\"" + Num(y + 4) +
           "\" text-anchor=\"end\">" + Escape(ValueLabel(v, vt.step)) + "</text></g>\n";
  }
  out += "<line x1=\"" + Num(px0) + "\" y1=\"" + Num(py0) + "\" x2=\"" + Num(px0) + "\" y2=\"" +
         Num(py1) + "\" stroke=\"#333333\"/>\n</g>\n";

  // Time axis: ticks at round times, and the date of the start under them.
  out += "<g class=\"axis x\">\n";
  for (double t : tt.values) {
    double x = X(t);
    out += "<g class=\"tick\" data-value=\"" + Exact(t) + "\"><line x1=\"" + Num(x) + "\" y1=\"" +
           Num(py1) + "\" x2=\"" + Num(x) + "\" y2=\"" + Num(py1 + 5) +
           "\" stroke=\"#333333\"/><text x=\"" + Num(x) + "\" y=\"" + Num(py1 + 18) +
           "\" text-anchor=\"middle\">" + Escape(TimeLabel(t, tt.step)) + "</text></g>\n";
  }
  out += "<line x1=\"" + Num(px0) + "\" y1=\"" + Num(py1) + "\" x2=\"" + Num(px1) + "\" y2=\"" +
         Num(py1) + "\" stroke=\"#333333\"/>\n";
  // Shows the range after widening, so a lone sample at 12:00:00 reads from 11:59:30 to 12:00:30.
  out += "<text class=\"caption\" x=\"" + Num(px1) + "\" y=\"" + Num(py1 + 36) +
         "\" text-anchor=\"end\" fill=\"#555555\">time (UTC) from " +
         TimeText(t0, "%Y-%m-%d %H:%M:%S") + " to " + TimeText(t1, "%Y-%m-%d %H:%M:%S") +
         "</text>\n</g>\n";

  if (empty) {
    out += "<text class=\"note\" x=\"" + Num((px0 + px1) / 2) + "\" y=\"" + Num((py0 + py1) / 2) +
           "\" text-anchor=\"middle\">no points to chart</text>\n";
  }

  // The series, each a path whose segments break at gaps; lone points as dots.
  out += "<g class=\"series-set\" fill=\"none\" stroke-width=\"1.5\">\n";
  for (size_t si = 0; si < series.size(); si++) {
    // Colours repeat from the eleventh series on. The legend uses the same index, so the two must
    // change together.
    const char* color = kColors[si % kColorCount];
    std::string d, dots;
    const auto& pts = series[si].points;
    for (size_t i = 0; i < pts.size(); i++) {
      const auto& [t, v] = pts[i];
      if (!std::isfinite(v) || !std::isfinite(t)) continue;
      // Only a non-finite neighbour breaks the line, which is why the points must have passed
      // through WithGaps first. Values 1, NaN, 3, 4 give a move, nothing, a move and a line.
      bool prev = i > 0 && std::isfinite(pts[i - 1].second) && std::isfinite(pts[i - 1].first);
      bool next =
          i + 1 < pts.size() && std::isfinite(pts[i + 1].second) && std::isfinite(pts[i + 1].first);
      std::string xy = Num(X(t)) + " " + Num(Y(v));
      d += (d.empty() ? "" : " ") + std::string(prev ? "L" : "M") + xy;
      // A move with no line after it draws nothing, so an isolated point needs a dot, with its own
      // fill because the group sets none.
      if (!prev && !next) {
        dots += "<circle cx=\"" + Num(X(t)) + "\" cy=\"" + Num(Y(v)) + "\" r=\"2\" fill=\"" +
                color + "\" stroke=\"none\"/>";
      }
    }
    out += "<path class=\"series\" data-name=\"" + Escape(series[si].name) + "\" stroke=\"" +
           color + "\" d=\"" + d + "\"/>" + dots + "\n";
  }
  out += "</g>\n";

  // The legend: a swatch and the display name per series, one per row.
  out += "<g class=\"legend\">\n";
  for (size_t si = 0; si < series.size(); si++) {
    // The first row sits at the requested height, just below the bottom margin, in the space that
    // the document height added.
    double y = py1 + kBottom + kLegendRow * si;
    out += "<g class=\"entry\"><rect x=\"" + Num(px0) + "\" y=\"" + Num(y - 9) +
           "\" width=\"14\" height=\"4\" fill=\"" + kColors[si % kColorCount] + "\"/><text x=\"" +
           Num(px0 + 20) + "\" y=\"" + Num(y - 3) + "\">" + Escape(series[si].name) +
           "</text></g>\n";
  }
  out += "</g>\n</svg>\n";
  return out;
}

}  // namespace tarnix::host
