/*
 * Merges the points of the series into a map keyed by time, which puts the table's rows in time
 * order. Column widths are then measured over the header and the rows that will be printed, and a
 * second pass over the map pads and writes them. Both passes stop at the same row limit, so a long
 * value in an omitted row does not widen its column.
 */
#include "host/series_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include "base/format.h"

namespace tarnix::host {
namespace {

std::string Value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Time(double ms) {
  return base::FormatRFC3339(base::FromUnixMillis(static_cast<int64_t>(ms)));
}

}  // namespace

std::string SeriesTable(const std::vector<ChartSeries>& series, size_t rows) {
  if (series.empty()) return "(no series)\n";
  // Cells by time, then by series; a missing cell is "-".
  std::map<double, std::vector<std::string>> cells;
  for (size_t si = 0; si < series.size(); si++) {
    for (const auto& [t, v] : series[si].points) {
      auto& row = cells[t];
      // The first point at a time fills the row with "-"; a later point of the same series at that
      // time overwrites its cell.
      row.resize(series.size(), "-");
      row[si] = Value(v);
    }
  }
  std::vector<size_t> widths(series.size() + 1);
  widths[0] = std::string("Time").size();
  for (size_t si = 0; si < series.size(); si++) widths[si + 1] = series[si].name.size();
  size_t shown = 0;
  for (auto& [t, row] : cells) {
    if (shown++ == rows) break;
    row.resize(series.size(), "-");
    widths[0] = std::max(widths[0], Time(t).size());
    for (size_t si = 0; si < row.size(); si++)
      widths[si + 1] = std::max(widths[si + 1], row[si].size());
  }
  auto line = [&](const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); i++) {
      if (i > 0) out += " | ";
      // The min keeps the unsigned subtraction from wrapping if a text is wider than its column.
      std::string pad(widths[i] - std::min(widths[i], texts[i].size()), ' ');
      // Time left-aligned, numbers right-aligned.
      out += i == 0 ? texts[i] + pad : pad + texts[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> head = {"Time"};
  for (const ChartSeries& s : series) head.push_back(s.name);
  std::string out = line(head);
  std::string rule;
  for (size_t i = 0; i < widths.size(); i++) {
    if (i > 0) rule += "-+-";
    rule += std::string(widths[i], '-');
  }
  out += rule + "\n";
  // The measuring loop can leave the counter one past the limit, so it restarts and ends as the
  // number of rows printed: 5 times with a limit of 3 give "... 2 more rows".
  shown = 0;
  for (const auto& [t, row] : cells) {
    if (shown == rows) break;
    std::vector<std::string> texts = {Time(t)};
    texts.insert(texts.end(), row.begin(), row.end());
    out += line(texts);
    shown++;
  }
  if (cells.size() > shown) out += "... " + std::to_string(cells.size() - shown) + " more rows\n";
  return out;
}

}  // namespace tarnix::host
