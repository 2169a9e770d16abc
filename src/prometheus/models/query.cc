/*
 * Turns a query from the host into a Query with a final expression, step and time range. Parse
 * drives the work: it decodes the JSON model, gets the step from CalculatePrometheusInterval,
 * replaces the time variables with InterpolateVariables and finally applies filters and group-by
 * keys. The order matters, because the variables' values depend on the step and the filters are
 * applied to the interpolated expression. The resulting Query keeps the unaligned start and end;
 * TimeRange aligns them to the step on demand.
 */
#include "prometheus/models/query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "config/error_source.h"
#include "prometheus/gtime/gtime.h"
#include "prometheus/models/filters.h"

namespace tarnix::prometheus::models {
namespace {

using std::chrono::milliseconds;

// Matches only when the whole text is a variable; "2*$__interval" does not count.
bool IsIntervalVariable(std::string_view s) {
  return s == "$__interval" || s == "${__interval}" || s == "$__interval_ms" ||
         s == "${__interval_ms}" || IsRateIntervalVariable(s);
}

// One text per filter for the tracing span: key, operator and single value, each quoted. The
// `values` list is not included.
std::vector<std::string> FilterAttribute(const std::vector<ScopeFilter>& filters) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const ScopeFilter& f : filters) {
    out.push_back(base::Quote(f.key) + " " + base::Quote(f.op) + " " + base::Quote(f.value));
  }
  return out;
}

// A JSON number of milliseconds truncated to a whole number (saturating at the int64 range).
int64_t TruncateMillis(double ms) {
  if (std::isnan(ms)) return 0;
  // Converting a double outside the int64 range is undefined. The limit 9.2e18 lies a little below
  // the true maximum of about 9.223e18, so every value that reaches the cast fits.
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace

bool IsRateIntervalVariable(std::string_view s) {
  return s == "$__rate_interval" || s == "${__rate_interval}" || s == "$__rate_interval_ms" ||
         s == "${__rate_interval_ms}";
}

TimeSeriesQueryType Query::Type() const {
  // The flags can be set together; the first match wins, so a query that is both instant and range
  // reports the instant type.
  if (instant_query) return kQueryTypeInstant;
  if (range_query) return kQueryTypeRange;
  if (exemplar_query) return kQueryTypeExemplar;
  return kQueryTypeUnknown;
}

StepTimeRange Query::TimeRange() const {
  // Both ends are rounded down, so the end can move earlier too: with a 60 s step and no offset,
  // 12:00:30 to 12:05:10 becomes 12:00:00 to 12:05:00.
  return StepTimeRange{AlignTimeRange(start, step, utc_offset_sec),
                       AlignTimeRange(end, step, utc_offset_sec), step};
}

base::Duration RateInterval(base::Duration interval, std::string_view scrape_interval) {
  base::Result<base::Duration> scrape = gtime::ParseIntervalStringToTimeDuration(
      scrape_interval.empty() ? std::string_view(kDefaultScrapeInterval) : scrape_interval);
  // A scrape interval that cannot be parsed gives 0 rather than an error, so callers see no
  // failure.
  if (!scrape.ok()) return base::Duration(0);
  // At least four scrape intervals: with a 15 s scrape, an interval of 15 s gives max(30 s, 60 s)
  // = 60 s, and one of 120 s gives 135 s.
  return std::max(interval + *scrape, 4 * *scrape);
}

base::Result<base::Duration> CalculatePrometheusInterval(
    std::string_view query_interval, std::string_view scrape_interval, int64_t interval_ms,
    int64_t interval_factor, const DataQuery& query, const IntervalCalculator& calculator) {
  // A variable stands for the step that is still to be computed, so it cannot serve as a requested
  // interval and is passed on as empty text.
  const std::string_view requested = IsIntervalVariable(query_interval) ? "" : query_interval;
  TARNIX_ASSIGN_OR_RETURN(
      base::Duration minimum,
      gtime::GetIntervalFrom(scrape_interval, requested, interval_ms, kDefaultInterval));
  const Interval calculated =
      calculator.Calculate(query.time_range, minimum, query.max_data_points);
  const Interval safe = calculator.CalculateSafeInterval(query.time_range, kSafeResolution);
  // The larger step wins, which bounds the number of points. For a range of 110000 s and 20000
  // requested points the quotient is 5.5 s, while the safe one is 110000 / 11000 = 10 s, before
  // rounding.
  const base::Duration adjusted = std::max(safe.value, calculated.value);
  // For a rate-interval variable the step itself is the rate interval, and interval_factor is not
  // applied.
  if (IsRateIntervalVariable(query_interval)) return RateInterval(adjusted, scrape_interval);
  // A factor of 0 is what the model holds when none was given, so it counts as 1; a factor of 2
  // turns 15 s into 30 s.
  return adjusted * (interval_factor == 0 ? 1 : interval_factor);
}

std::string InterpolateVariables(std::string_view expr, base::Duration query_interval,
                                 base::Duration step, std::string_view requested_interval,
                                 std::string_view scrape_interval, base::Duration time_range) {
  const int64_t range_ms = std::chrono::duration_cast<milliseconds>(time_range).count();
  // Rounded to the nearest second with halves away from zero: 1499 ms gives 1 and 1500 ms gives 2.
  const int64_t range_s = static_cast<int64_t>(std::round(static_cast<double>(range_ms) / 1000.0));

  if (expr.find('$') == std::string_view::npos) return std::string(expr);

  base::Duration rate_interval;
  if (requested_interval == "$__rate_interval" || requested_interval == "${__rate_interval}") {
    // For these two names CalculatePrometheusInterval has already made the step a rate interval;
    // applying RateInterval again would add the scrape interval twice.
    rate_interval = step;
  } else {
    // Here the requested interval takes the place of the scrape interval in the rate rule. With
    // query_interval 15 s and a requested "30s" the result is max(45 s, 120 s) = 120 s. The step
    // replaces an interval variable, and the scrape interval an empty text.
    std::string text(requested_interval);
    if (text == "$__interval" || text == "${__interval}") text = base::FormatDuration(step);
    if (text.empty()) text = std::string(scrape_interval);
    rate_interval = RateInterval(query_interval, text);
  }

  // The variables in replacement order: each longer name comes before the shorter name that is
  // its prefix. Replacement texts never contain "$", so one left-to-right scan that tries the
  // names in this order at every "$" gives the same text as replacing each name in turn.
  struct Variable {
    std::string_view plain;
    std::string_view braced;
    std::string value;
  };
  // Were "$__interval" tried before "$__interval_ms", the longer name would come out as the step's
  // text followed by a stray "_ms".
  const Variable variables[] = {
      {"$__interval_ms", "${__interval_ms}",
       std::to_string(std::chrono::duration_cast<milliseconds>(step).count())},
      {"$__interval", "${__interval}", gtime::FormatInterval(step)},
      {"$__range_ms", "${__range_ms}", std::to_string(range_ms)},
      {"$__range_s", "${__range_s}", std::to_string(range_s)},
      {"$__range", "${__range}", std::to_string(range_s) + "s"},
      {"$__rate_interval_ms", "${__rate_interval_ms}",
       std::to_string(std::chrono::duration_cast<milliseconds>(rate_interval).count())},
      {"$__rate_interval", "${__rate_interval}", base::FormatDuration(rate_interval)},
  };
  std::string out;
  out.reserve(expr.size() + 16);
  size_t i = 0;
  while (i < expr.size()) {
    const size_t dollar = expr.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(expr.substr(i, dollar - i));
    const std::string_view rest = expr.substr(dollar);
    const Variable* hit = nullptr;
    size_t length = 0;
    for (const Variable& v : variables) {
      if (rest.starts_with(v.plain)) {
        hit = &v;
        length = v.plain.size();
        break;
      }
      if (rest.starts_with(v.braced)) {
        hit = &v;
        length = v.braced.size();
        break;
      }
    }
    if (hit) {
      out.append(hit->value);
      // The scan resumes in `expr` behind the name, so inserted text is not searched again.
      i = dollar + length;
    } else {
      // No known name starts here, so the dollar sign is kept and the scan moves on by one
      // character. In "$$__interval" the first sign stays and the second starts a variable.
      out += '$';
      i = dollar + 1;
    }
  }
  // Copies what follows the last dollar sign or replaced name; this is empty when the expression
  // ends there.
  out.append(expr.substr(std::min(i, expr.size())));
  return out;
}

base::Time AlignTimeRange(base::Time t, base::Duration step, int64_t offset_sec) {
  // Without a positive step there is no grid to align to, and the division below would not be
  // meaningful.
  if (step.count() <= 0) return t;
  const double offset_ns = static_cast<double>(offset_sec) * 1e9;
  const double step_ns = static_cast<double>(step.count());
  // The offset shifts the grid and is taken off again afterwards. For t = 125 s and a 60 s step,
  // offset 0 gives 120 s; offset 30 s gives floor(155 / 60) * 60 - 30 = 90 s.
  const double aligned =
      std::floor((static_cast<double>(base::UnixNanos(t)) + offset_ns) / step_ns) * step_ns -
      offset_ns;
  return base::FromUnixNanos(static_cast<int64_t>(aligned));
}

base::Result<Query> Parse(const base::Context& ctx, tracing::Span& span, const DataQuery& query,
                          std::string_view scrape_interval, const IntervalCalculator& calculator,
                          const log::Logger& logger, bool from_alert) {
  // 1. The JSON model.
  base::Result<QueryModel> decoded = DecodeQueryModel(query.json);
  if (!decoded.ok()) {
    // Marks a malformed model as a downstream error, with the decoder's message wrapped inside.
    return config::DownstreamErrorf("error unmarshaling query: %w", decoded.error());
  }
  // A mutable reference: the request flags are adjusted and the legend format is moved out further
  // down.
  QueryModel& model = *decoded;
  span.SetAttribute("rawExpr", model.expr);

  // 2. The step.
  TARNIX_ASSIGN_OR_RETURN(base::Duration step,
                          CalculatePrometheusInterval(model.interval, scrape_interval,
                                                      TruncateMillis(model.common.interval_ms),
                                                      model.interval_factor, query, calculator));

  // 3. Time variables.
  const base::Duration range_length = query.time_range.to - query.time_range.from;
  std::string expr = InterpolateVariables(model.expr, query.interval, step, model.interval,
                                          scrape_interval, range_length);

  // 4. Filters and group-by keys.
  std::vector<ScopeFilter> scope_filters;
  // The filters of all scopes are joined into one list, in scope order; the titles and default
  // paths play no part here.
  for (const ScopeSpec& scope : model.scopes) {
    scope_filters.insert(scope_filters.end(), scope.filters.begin(), scope.filters.end());
  }
  if (!scope_filters.empty()) span.SetAttribute("scopeFilters", FilterAttribute(scope_filters));
  if (!model.adhoc_filters.empty()) {
    span.SetAttribute("adhocFilters", FilterAttribute(model.adhoc_filters));
  }
  // With nothing to apply, the expression skips ApplyFiltersAndGroupBy and stays exactly as
  // interpolated.
  if (!scope_filters.empty() || !model.adhoc_filters.empty() || !model.group_by_keys.empty()) {
    logger.Info("Applying scope filters", "scopeFiltersCount", scope_filters.size(),
                "adhocFiltersCount", model.adhoc_filters.size(), "groupByKeysCount",
                model.group_by_keys.size());
    TARNIX_ASSIGN_OR_RETURN(expr, ApplyFiltersAndGroupBy(expr, scope_filters, model.adhoc_filters,
                                                         model.group_by_keys));
  }

  // 5. Which requests to run.
  if (!model.instant && !model.range) model.range = true;
  if (from_alert) model.exemplar = false;

  // Recorded before `expr` is moved into the Query below; together with "rawExpr" the span shows
  // the expression before and after processing.
  span.SetAttribute("expr", expr);
  span.SetAttribute("start_unixnano", base::UnixNanos(query.time_range.from));
  span.SetAttribute("stop_unixnano", base::UnixNanos(query.time_range.to));

  Query q;
  q.expr = std::move(expr);
  q.step = step;
  q.legend_format = std::move(model.legend_format);
  q.start = query.time_range.from;
  q.end = query.time_range.to;
  // The refId comes from the host's query record, not from the one decoded into model.common.
  q.ref_id = query.ref_id;
  q.instant_query = model.instant;
  q.range_query = model.range;
  q.exemplar_query = model.exemplar;
  q.utc_offset_sec = model.utc_offset_sec;
  return q;
}

}  // namespace tarnix::prometheus::models
