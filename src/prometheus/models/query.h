// The parsed Prometheus query and the functions that build it from a host query: step
// calculation, interpolation of the dashboard's time variables, filter merging and alignment of
// time ranges to the step. All functions are pure apart from logging and span attributes and
// may run concurrently; a Query is immutable once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "log/log.h"
#include "prometheus/models/interval.h"
#include "prometheus/models/model.h"
#include "prometheus/models/scope.h"
#include "tracing/trace.h"

namespace tarnix::prometheus::models {

using DataQuery = backend::DataQuery;

// Kind of a parsed query: "instant", "range", "exemplar" or "unknown".
using TimeSeriesQueryType = std::string;
inline constexpr const char* kQueryTypeInstant = "instant";
inline constexpr const char* kQueryTypeRange = "range";
inline constexpr const char* kQueryTypeExemplar = "exemplar";
inline constexpr const char* kQueryTypeUnknown = "unknown";

// A time range aligned to a query step.
struct StepTimeRange {
  base::Time start;
  base::Time end;
  base::Duration step{0};
};

struct Query {
  std::string expr;  // final expression, variables interpolated and filters merged
  base::Duration step{0};
  std::string legend_format;
  base::Time start;
  base::Time end;
  std::string ref_id;
  bool instant_query = false;
  bool range_query = false;
  bool exemplar_query = false;
  int64_t utc_offset_sec = 0;
  std::vector<ScopeSpec> scopes;  // not filled by Parse

  // "instant" if instant_query, else "range", "exemplar" or "unknown".
  TimeSeriesQueryType Type() const;
  // Start and end aligned to the step (and the UTC offset), with the step.
  StepTimeRange TimeRange() const;
};

// Parses one host query. `scrape_interval` is the data source's "timeInterval" option;
// `from_alert` is set for requests of the host's alerting, which never run exemplar queries.
// Sets the span attributes "rawExpr", "scopeFilters", "adhocFilters", "expr", "start_unixnano"
// and "stop_unixnano". A query JSON that does not decode is a downstream error.
base::Result<Query> Parse(const base::Context& ctx, tracing::Span& span, const DataQuery& query,
                          std::string_view scrape_interval, const IntervalCalculator& calculator,
                          const log::Logger& logger, bool from_alert);

// The step of a query: the calculated interval (at least the minimum interval, at least the
// safe interval) times the interval factor, or the rate interval of it when the requested
// interval is one of the rate-interval variables.
base::Result<base::Duration> CalculatePrometheusInterval(
    std::string_view query_interval, std::string_view scrape_interval, int64_t interval_ms,
    int64_t interval_factor, const DataQuery& query, const IntervalCalculator& calculator);

// The rate interval of `interval` for the minimum step text (kDefaultScrapeInterval when
// empty): max(interval + scrape, 4 * scrape); 0 when the text does not parse.
base::Duration RateInterval(base::Duration interval, std::string_view scrape_interval);

// Whether `s` is one of the rate-interval variables ($__rate_interval, ${__rate_interval},
// $__rate_interval_ms, ${__rate_interval_ms}).
bool IsRateIntervalVariable(std::string_view s);

// Replaces the time variables ($__interval_ms, $__interval, $__range_ms, $__range_s, $__range,
// $__rate_interval_ms, $__rate_interval and their braced forms) in `expr`.
std::string InterpolateVariables(std::string_view expr, base::Duration query_interval,
                                 base::Duration step, std::string_view requested_interval,
                                 std::string_view scrape_interval, base::Duration time_range);

// Aligns `t` down to a multiple of `step` in the zone `offset_sec` east of UTC. A step of zero
// or less leaves `t` unchanged.
base::Time AlignTimeRange(base::Time t, base::Duration step, int64_t offset_sec);

}  // namespace tarnix::prometheus::models
