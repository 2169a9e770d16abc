// A table of time series side by side, for `tarnix-host query --output wide`: one row per
// time that any series has, one column per series headed by its display name, values in
// short form and "-" where a series has no value at that time. Pure functions, safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/chart.h"

namespace tarnix::host {

// The aligned table as text lines ending in "\n": at most `rows` rows, then a line saying how
// many were left out; a one-line note when there are no series.
std::string SeriesTable(const std::vector<ChartSeries>& series, size_t rows);

}  // namespace tarnix::host
