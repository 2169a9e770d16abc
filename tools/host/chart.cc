/*
 * Turns data frames into named line series and draws them as a text chart. SeriesOfFrames pairs
 * the number fields of a frame with its first time field, and TerminalChart passes the series
 * through WithGaps before scaling them. Missing values travel along as NaN points, which the
 * drawing step takes as breaks in a line. The finite points set both ranges, the grid keeps one
 * series index per cell, and cells become marks and colours only when the text is built.
 */
#include "host/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "data/field_type.h"

namespace tarnix::host {
namespace {

// Marks and ANSI colours of the series, in turn.
constexpr const char* kMarks[] = {"*", "+", "o", "x", "#", "@", "%", "&"};
// Indexed together with kMarks: kStyles counts the marks alone, so both tables need the same
// length.
constexpr const char* kColors[] = {"\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[31m",
                                   "\x1b[35m", "\x1b[36m", "\x1b[92m", "\x1b[93m"};
constexpr size_t kStyles = sizeof(kMarks) / sizeof(kMarks[0]);
constexpr const char* kReset = "\x1b[0m";

// A value label: short, without needless digits ("0.25", "1.5e+06", "120").
std::string ValueLabel(double v) {
  char buf[32];
  double a = std::fabs(v);
  if (v == 0) return "0";
  if (a >= 1e6 || a < 1e-3) {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.4g", v);
  }
  return buf;
}

// "2024-05-01 12:00:00" in UTC.
std::string TimeLabel(double ms) {
  std::string text = base::FormatRFC3339(base::FromUnixMillis(static_cast<int64_t>(ms)));
  // Date and time fill the first 19 characters, with the separator at index 10; what follows, such
  // as a fraction or the zone, is cut.
  if (text.size() >= 19) {
    text[10] = ' ';
    text = text.substr(0, 19);
  }
  return text;
}

// The name set by the data source wins over the configured one, and both are used without labels.
// Otherwise the frame's name replaces the field's when there is a single number field: frame "cpu"
// with the one field "usage" shows as "cpu". With two number fields each keeps its own name unless
// that is empty.
std::string FieldDisplayName(const data::Frame& frame, const data::Field& field,
                             size_t number_fields) {
  if (field.config) {
    if (!field.config->display_name_from_ds.empty()) return field.config->display_name_from_ds;
    if (!field.config->display_name.empty()) return field.config->display_name;
  }
  std::string name = field.name;
  if (name.empty() || (number_fields == 1 && !frame.name.empty())) {
    name = frame.name.empty() ? name : frame.name;
  }
  if (field.labels && !field.labels->empty()) {
    std::string labels = field.labels->String();
    if (name.empty() || name == "Value" || name == "value") return "{" + labels + "}";
    return name + " {" + labels + "}";
  }
  return name.empty() ? "Value" : name;
}

}  // namespace

std::vector<ChartSeries> SeriesOfFrames(const data::Frames& frames) {
  std::vector<ChartSeries> out;
  for (const data::FrameSharedPtr& frame : frames) {
    if (!frame) continue;
    const data::Field* time = nullptr;
    std::vector<const data::Field*> numbers;
    for (const auto& field : frame->fields) {
      if (!field) continue;
      data::FieldType t = field->Type();
      if (data::IsTime(t)) {
        if (time == nullptr) time = field.get();
      } else if (data::Numeric(t)) {
        numbers.push_back(field.get());
      }
    }
    if (time == nullptr) continue;
    for (const data::Field* field : numbers) {
      ChartSeries s;
      s.name = FieldDisplayName(*frame, *field, numbers.size());
      // Fields of unequal length are read only as far as both have rows.
      size_t n = std::min(time->Len(), field->Len());
      s.points.reserve(n);
      for (size_t i = 0; i < n; i++) {
        base::Result<std::optional<double>> t = time->NullableFloatAt(i);
        base::Result<std::optional<double>> v = field->NullableFloatAt(i);
        // A row without a time is dropped, but one without a value stays as NaN so that the line
        // breaks there.
        if (!t.ok() || !t->has_value()) continue;
        double value = v.ok() && v->has_value() ? **v : std::numeric_limits<double>::quiet_NaN();
        s.points.emplace_back(**t, value);
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Times 0, 10, 20, 50 have a smallest step of 10; the jump of 30 exceeds 20, so a NaN point is put
// at 30. A jump of exactly 20 would stay joined.
std::vector<ChartSeries> WithGaps(const std::vector<ChartSeries>& series) {
  std::vector<ChartSeries> out;
  out.reserve(series.size());
  for (const ChartSeries& s : series) {
    double min_step = std::numeric_limits<double>::infinity();
    for (size_t i = 1; i < s.points.size(); i++) {
      double d = s.points[i].first - s.points[i - 1].first;
      // Equal or falling times do not count. With no rising step at all, min_step stays infinite
      // and the test below never inserts a gap.
      if (d > 0) min_step = std::min(min_step, d);
    }
    ChartSeries g{s.name, {}};
    g.points.reserve(s.points.size());
    for (size_t i = 0; i < s.points.size(); i++) {
      if (i > 0 && s.points[i].first - s.points[i - 1].first > 2 * min_step) {
        g.points.emplace_back(s.points[i - 1].first + min_step,
                              std::numeric_limits<double>::quiet_NaN());
      }
      g.points.push_back(s.points[i]);
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string TerminalChart(const std::vector<ChartSeries>& given, const ChartOptions& options) {
  const std::vector<ChartSeries> series = WithGaps(given);
  const int width = std::max(options.width, 10);
  const int height = std::max(options.height, 3);
  double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
  double v0 = t0, v1 = -t0;
  for (const ChartSeries& s : series) {
    for (const auto& [t, v] : s.points) {
      if (!std::isfinite(v)) continue;
      t0 = std::min(t0, t), t1 = std::max(t1, t);
      v0 = std::min(v0, v), v1 = std::max(v1, v);
    }
  }
  // Without a finite value the bounds keep their starting infinities, so t0 is still above t1.
  if (!(t0 <= t1)) return "(no points to chart)\n";
  if (v0 == v1) {
    // A flat line sits in the middle of a small band around its value.
    double pad = v0 == 0 ? 1 : std::fabs(v0) * 0.1;
    // Keeps v1 - v0 above zero for the division in row: 50 becomes the band 45 to 55, and 0
    // becomes -1 to 1.
    v0 -= pad, v1 += pad;
  }
  // A single instant would make col divide by zero, so the range is stretched by one millisecond.
  if (t0 == t1) t1 = t0 + 1;

  // Each cell holds the index of the series drawn last on it, or -1.
  std::vector<std::vector<int>> grid(height, std::vector<int>(width, -1));
  auto col = [&](double t) {
    return std::clamp(static_cast<int>(std::lround((t - t0) / (t1 - t0) * (width - 1))), 0,
                      width - 1);
  };
  auto row = [&](double v) {
    return std::clamp(static_cast<int>(std::lround((v1 - v) / (v1 - v0) * (height - 1))), 0,
                      height - 1);
  };
  for (size_t si = 0; si < series.size(); si++) {
    const auto& pts = series[si].points;
    int prev_c = -1, prev_r = -1;
    for (const auto& [t, v] : pts) {
      if (!std::isfinite(v)) {
        prev_c = -1;  // a gap
        continue;
      }
      int c = col(t), r = row(v);
      if (prev_c >= 0 && c > prev_c + 1) {
        // Join neighbouring points across the columns between them.
        for (int x = prev_c + 1; x < c; x++) {
          // Going from column 2, row 4 to column 6, row 8, column 3 has f = 0.25 and gets row 5.
          double f = static_cast<double>(x - prev_c) / (c - prev_c);
          int y = static_cast<int>(std::lround(prev_r + f * (r - prev_r)));
          grid[y][x] = static_cast<int>(si);
        }
      }
      grid[r][c] = static_cast<int>(si);
      prev_c = c, prev_r = r;
    }
  }

  std::vector<std::string> labels(height);
  size_t label_width = 0;
  for (int r = 0; r < height; r++) {
    // Top, middle and bottom rows carry a label: 0, 7 and 15 for a height of 16. The others stay
    // empty and are padded to the same width below.
    if (r == 0 || r == height - 1 || r == (height - 1) / 2) {
      labels[r] = ValueLabel(v1 - (v1 - v0) * r / (height - 1));
    }
    label_width = std::max(label_width, labels[r].size());
  }
  std::string out;
  for (int r = 0; r < height; r++) {
    out += std::string(label_width - labels[r].size(), ' ') + labels[r] + " |";
    for (int c = 0; c < width; c++) {
      int si = grid[r][c];
      if (si < 0) {
        out += ' ';
        continue;
      }
      size_t style = static_cast<size_t>(si) % kStyles;
      if (options.color) out += kColors[style];
      out += kMarks[style];
      if (options.color) out += kReset;
    }
    out += "\n";
  }
  out += std::string(label_width + 1, ' ') + "+" + std::string(width, '-') + "\n";
  std::string from = TimeLabel(t0), to = TimeLabel(t1);
  size_t span = static_cast<size_t>(width) + 1;
  // Puts the end time flush with the right edge of the plot: for a width of 72, 73 columns less
  // two labels of 19 leave 35 spaces. A narrow chart still gets one space.
  size_t gap = span > from.size() + to.size() ? span - from.size() - to.size() : 1;
  out += std::string(label_width + 1, ' ') + from + std::string(gap, ' ') + to + " UTC\n";
  for (size_t si = 0; si < series.size(); si++) {
    size_t style = si % kStyles;
    out += "  ";
    if (options.color) out += kColors[style];
    out += kMarks[style];
    if (options.color) out += kReset;
    out += " " + series[si].name + "\n";
  }
  return out;
}

}  // namespace tarnix::host
