// Duration texts of the Prometheus query library: parsing of interval texts ("30", "<30>",
// "30s", "2d", "1M", "1h30m"), the interval chosen from data source and query settings, and
// the rounding and short formatting of intervals used for query steps. All functions are pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace tarnix::prometheus::gtime {

using base::Duration;

// Parses an interval text: an optional leading "<" and trailing ">" are dropped, a text of
// digits only counts seconds, anything else is read by ParseDuration. An empty text fails with
// "invalid interval". Every failure is a downstream error.
base::Result<Duration> ParseIntervalStringToTimeDuration(std::string_view text);

// Parses a duration: a whole number followed by one of the units "d" (24h), "w" (7 days),
// "M" (30 days) or "y" (365 days), or the standard duration syntax ("300ms", "-1.5h",
// "2h45m", "0"). Every failure is a downstream error; an empty text fails with "empty input".
base::Result<Duration> ParseDuration(std::string_view text);

// The standard duration syntax alone (signed sequence of decimal numbers with units ns, us, µs,
// ms, s, m, h), with the standard messages ("time: invalid duration \"x\"", ...). Errors are
// plain (not marked downstream).
base::Result<Duration> ParseStandardDuration(std::string_view text);

// The interval to use for a query: the query's interval text ("0s" counts as empty), else the
// query's interval in milliseconds when not 0, else the data source's interval text, else
// `default_interval`. Texts are parsed with ParseIntervalStringToTimeDuration; milliseconds
// beyond the range of a duration fail (marked downstream).
base::Result<Duration> GetIntervalFrom(std::string_view ds_interval,
                                       std::string_view query_interval, int64_t query_interval_ms,
                                       Duration default_interval);

// Short text of an interval in its largest whole unit: "2y", "3d", "6h", "5m", "30s", "500ms";
// anything below one millisecond is "1ms".
std::string FormatInterval(Duration d);

// Rounds an interval to a "nice" step (1ms, 10ms, 20ms, 50ms, ... 1h, 2h, 3h, 6h, 12h, 24h,
// 7d, 30d, 365d).
Duration RoundInterval(Duration d);

// The standard duration text ("0s", "1.5ms", "2m30s", "1h0m0s", "-15s").
inline std::string FormatStandardDuration(Duration d) { return base::FormatDuration(d); }

}  // namespace tarnix::prometheus::gtime
