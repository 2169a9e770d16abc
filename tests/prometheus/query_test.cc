/*
 * Follows a data query on its way to the Prometheus query that is sent. The first tests cover the
 * building blocks separately: choosing the step, the rate interval rule, replacing variables and
 * aligning times. The Parse tests then run the whole chain, including filter rewriting, and use a
 * recording span and logger to see the attributes and log lines it leaves behind. Nearly
 * everything starts from SixHourQuery, so the worked numbers share a six-hour range and 1000
 * points.
 */
#include "prometheus/models/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "config/error_source.h"
#include "promql/parser.h"

namespace tarnix::prometheus::models {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// Records the attributes set on it.
class RecordingSpan : public tracing::Span {
 public:
  const tracing::SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return true; }
  // A second value for the same key replaces the first, so tests see the last one set.
  void SetAttribute(std::string_view key, tracing::AttributeValue value) override {
    attributes[std::string(key)] = std::move(value);
  }
  // Goes through SetAttribute so that attributes set in bulk and singly end up in the same map.
  void SetAttributes(tracing::Attributes attributes) override {
    for (auto& kv : attributes) SetAttribute(kv.key, kv.value);
  }
  void AddEvent(std::string_view, tracing::Attributes) override {}
  void RecordError(const base::Error&) override {}
  void SetStatus(tracing::StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void End(std::optional<base::Time>) override {}

  std::map<std::string, tracing::AttributeValue> attributes;

 private:
  tracing::SpanContext sc_;
};

// Keeps every line written to it.
class RecordingLogger : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string message;
    log::Args args;
  };
  // Log is const in the interface, so the lines and the mutex have to be mutable to be changed
  // here.
  void Log(log::Level level, std::string_view message, const log::Args& args) const override {
    std::lock_guard<std::mutex> lock(mu_);
    lines.push_back(Line{level, std::string(message), args});
  }
  // Reports every level as enabled, so a caller that asks first does not skip a message.
  bool Enabled(log::Level) const override { return true; }
  log::Level Level() const override { return log::Level::kDebug; }
  log::LoggerSharedPtr WithArgs(log::Args) const override { return nullptr; }
  log::LoggerSharedPtr FromContext(const base::Context&) const override { return nullptr; }

  mutable std::vector<Line> lines;

 private:
  mutable std::mutex mu_;
};

// Present-day seconds times 1000000000 are about 1.7e18, well within int64_t.
base::Time At(int64_t unix_seconds) { return base::FromUnixNanos(unix_seconds * 1000000000); }

// The range is 21600 s, so 1000 points give a raw step of 21.6 s. The 30 s interval is separate
// from that step and feeds the rate interval rule instead.
DataQuery SixHourQuery(std::string json, int64_t max_data_points = 1000) {
  DataQuery q;
  q.ref_id = "A";
  q.max_data_points = max_data_points;
  q.interval = 30s;
  q.time_range.from = At(1700000000);
  q.time_range.to = At(1700000000 + 6 * 3600);
  q.json = std::move(json);
  return q;
}

// Keeps the outcome next to the span and logger that observed it.
struct ParseResult {
  base::Result<Query> query;
  RecordingSpan span;
  RecordingLogger logger;
};

// The logger holds a mutex and can be neither copied nor moved, so the result lives on the heap.
// The query starts as an "unset" error because it needs some value before Parse, which takes the
// span and logger of the same object, can run.
std::unique_ptr<ParseResult> RunParse(const DataQuery& q, std::string_view scrape = "",
                                      bool from_alert = false) {
  auto r = std::unique_ptr<ParseResult>(new ParseResult{base::Error::New("unset"), {}, {}});
  r->query =
      Parse(base::Context(), r->span, q, scrape, *NewIntervalCalculator(), r->logger, from_alert);
  return r;
}

// The step is the raw interval rounded to a tidy value, raised to the minimum interval if that is
// larger, bounded below by the safe interval and multiplied by the factor. With 1m and factor 2
// this gives 1 min * 2 = 2 min. A slow scrape of 1m makes the rate interval max(20 s + 60 s, 4 *
// 60 s) = 4 min.
TEST(CalculatePrometheusIntervalTest, StepExamples) {
  struct Case {
    const char* name;
    const char* interval;
    const char* scrape;
    int64_t interval_ms;
    int64_t factor;
    int64_t max_data_points;
    Duration want;
  };
  // In the "safe interval" case the 1ms scrape interval keeps the minimum below 2 s, so the bound
  // decides; 6 h / 100000 points would otherwise be 0.216 s. The "<1m>" case shows that angle
  // brackets around a scrape interval are accepted.
  const Case cases[] = {
      // raw 21.6 s rounds to 20 s; the safe interval (1.96 s -> 2 s) is smaller.
      {"no intervals", "", "", 0, 0, 1000, 20s},
      // The minimum wins over the raw 21.6 s and is used unrounded.
      {"requested 1m", "1m", "", 0, 0, 1000, 1min},
      {"requested 1m, factor 2", "1m", "", 0, 2, 1000, 2min},
      {"factor 0 counts as 1", "1m", "", 0, 0, 1000, 1min},
      // max(20 s + 15 s, 4 * 15 s)
      {"rate interval", "$__rate_interval", "15s", 0, 0, 1000, 60s},
      {"braced rate interval ms", "${__rate_interval_ms}", "15s", 0, 0, 1000, 60s},
      {"rate interval with slow scrape", "$__rate_interval", "1m", 0, 0, 1000, 4min},
      // Interval variables count as no requested interval: the scrape interval is the minimum.
      {"interval variable", "$__interval", "30s", 0, 0, 1000, 30s},
      {"interval ms from host", "", "", 45000, 0, 1000, 45s},
      {"scrape interval as minimum", "", "<1m>", 0, 0, 1000, 1min},
      // Default 1500 points: 14.4 s -> 15 s.
      {"default points", "", "", 0, 0, 0, 15s},
      // The safe interval bounds very high point counts: 6h / 11000 -> 2 s.
      {"safe interval", "", "1ms", 0, 0, 100000, 2s},
      {"0s counts as empty", "0s", "10s", 0, 0, 100000, 10s},
  };
  for (const Case& c : cases) {
    DataQuery q = SixHourQuery("{}", c.max_data_points);
    base::Result<Duration> got = CalculatePrometheusInterval(c.interval, c.scrape, c.interval_ms,
                                                             c.factor, q, *NewIntervalCalculator());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The day unit is accepted in neither this fractional form nor its message softened: the duration
// parser's text is passed on, and the error is marked as downstream.
TEST(CalculatePrometheusIntervalTest, BadIntervalIsDownstream) {
  DataQuery q = SixHourQuery("{}");
  base::Result<Duration> got =
      CalculatePrometheusInterval("1.5d", "", 0, 0, q, *NewIntervalCalculator());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "time: unknown unit \"d\" in duration \"1.5d\"");
  EXPECT_TRUE(config::IsDownstreamError(got.error()));
}

// The rule is max(interval + scrape, 4 * scrape). For 20 s and 15 s that is max(35 s, 60 s) = 60
// s; for 50 s it is max(65 s, 60 s) = 65 s. A scrape interval that cannot be parsed gives 0 rather
// than an error.
TEST(RateIntervalTest, Rule) {
  EXPECT_EQ(RateInterval(20s, "15s"), 60s);
  EXPECT_EQ(RateInterval(50s, "15s"), 65s);
  EXPECT_EQ(RateInterval(50s, ""), 65s);  // default scrape interval 15s
  EXPECT_EQ(RateInterval(50s, "bogus"), 0s);
}

// $__interval comes from the step, while the rate interval is based on the query interval, which
// is why the cases carry both. Their texts differ too: a 90 s step prints as the coarse "1m", but
// a rate interval keeps its seconds, as in "1m15s". Longer names must be replaced before their
// prefixes: if $__interval went first, x$__interval_msy would become x20s_msy instead of x20000y.
TEST(InterpolateVariablesTest, Examples) {
  struct Case {
    const char* expr;
    Duration query_interval;
    Duration step;
    const char* requested;
    const char* scrape;
    Duration range;
    const char* want;
  };
  const Case cases[] = {
      // max(30 s + 15 s, 60 s) in the standard duration text.
      {"rate(x[$__rate_interval])", 30s, 20s, "", "15s", 6h, "rate(x[1m0s])"},
      {"rate(x[${__rate_interval}])", 30s, 20s, "", "15s", 6h, "rate(x[1m0s])"},
      {"$__rate_interval_ms ${__rate_interval_ms}", 30s, 20s, "", "15s", 6h, "60000 60000"},
      {"$__interval_ms ${__interval_ms} $__interval ${__interval}", 30s, 20s, "", "", 6h,
       "20000 20000 20s 20s"},
      {"avg_over_time(x[$__interval])", 30s, 90s, "", "", 6h, "avg_over_time(x[1m])"},
      {"$__range_ms $__range_s $__range ${__range_ms} ${__range_s} ${__range}", 30s, 20s, "", "",
       90500ms, "90500 91 91s 90500 91 91s"},
      // Halves round away from zero; below half rounds down.
      {"$__range_s", 30s, 20s, "", "", 90499ms, "90"},
      // The requested rate interval is the step itself.
      {"[$__rate_interval]", 30s, 75s, "$__rate_interval", "15s", 6h, "[1m15s]"},
      // A requested $__interval becomes the step's text, used as the minimum step of the rule:
      // max(30 s + 20 s, 80 s).
      {"[$__rate_interval]", 30s, 20s, "$__interval", "15s", 6h, "[1m20s]"},
      // A requested minimum interval is the base of the rule: max(30 s + 1 m, 4 m).
      {"[$__rate_interval]", 30s, 60s, "1m", "15s", 6h, "[4m0s]"},
      // An unparsable minimum interval gives a rate interval of 0.
      {"[$__rate_interval]", 30s, 60s, "nope", "15s", 6h, "[0s]"},
      // Plain string replacement: no word boundaries.
      {"x$__interval_msy", 30s, 20s, "", "", 6h, "x20000y"},
      {"no variables", 30s, 20s, "", "", 6h, "no variables"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        InterpolateVariables(c.expr, c.query_interval, c.step, c.requested, c.scrape, c.range),
        c.want)
        << c.expr;
  }
}

// The expected times follow t - ((t + offset) mod step). For 24h and an offset of 3600,
// (1699956450 + 3600) mod 86400 = 40050, which gives 1699916400. The offset moves the boundary
// only if it is not a multiple of the step, so one hour changes nothing for 5min.
TEST(AlignTimeRangeTest, Examples) {
  // 2023-11-14T10:07:30Z
  const base::Time t = At(1699956450);
  struct Case {
    Duration step;
    int64_t offset;
    int64_t want_unix;
  };
  // In the 7min case 1800 is not a multiple of 420, so the remainder is 270 instead of the 150 it
  // would be without the offset.
  const Case cases[] = {
      {5min, 0, 1699956300},         // 10:05:00
      {5min, 3600, 1699956300},      // same for a whole-hour offset
      {24h, 3600, 1699916400},       // 23:00:00 of the previous day (local midnight)
      {24h, 0, 1699920000},          // 00:00:00 UTC
      {24h, -5 * 3600, 1699938000},  // 05:00:00 UTC (local midnight west of UTC)
      {7min, 1800, 1699956450 - ((1699956450 + 1800) % 420)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::UnixNanos(AlignTimeRange(t, c.step, c.offset)), c.want_unix * 1000000000)
        << c.step.count() << " " << c.offset;
  }
  // A zero step has no boundaries to align to and returns the time unchanged.
  EXPECT_EQ(AlignTimeRange(t, 0s, 0), t);
}

// The flags are switched on one after another and stay on, which shows the precedence: instant
// over range, range over exemplar.
TEST(QueryTest, TypeAndAlignedTimeRange) {
  Query q;
  q.start = At(1699956450);
  q.end = At(1699956450 + 600);
  q.step = 5min;
  EXPECT_EQ(q.Type(), "unknown");
  q.exemplar_query = true;
  EXPECT_EQ(q.Type(), "exemplar");
  q.range_query = true;
  EXPECT_EQ(q.Type(), "range");
  q.instant_query = true;
  EXPECT_EQ(q.Type(), "instant");
  // Both ends are aligned down, each losing 150 s here, so the 600 s length is kept.
  StepTimeRange tr = q.TimeRange();
  EXPECT_EQ(base::UnixNanos(tr.start), int64_t{1699956300} * 1000000000);
  EXPECT_EQ(base::UnixNanos(tr.end), int64_t{1699956900} * 1000000000);
  EXPECT_EQ(tr.step, 5min);
}

// With neither range nor instant requested, the query becomes a range query; asking for exemplars
// does not count as a choice. The rate interval is max(30 s + 15 s, 60 s), printed as 1m0s, while
// the step is 20 s.
TEST(ParseTest, DefaultsToRangeAndAttributes) {
  auto r = RunParse(SixHourQuery(R"j({"expr":"rate(x[$__rate_interval])","legendFormat":"{{pod}}",
                                     "utcOffsetSec":3600,"exemplar":true})j"),
                    "15s");
  ASSERT_TRUE(r->query.ok()) << r->query.error().Message();
  const Query& q = *r->query;
  EXPECT_EQ(q.expr, "rate(x[1m0s])");
  EXPECT_EQ(q.step, 20s);
  EXPECT_TRUE(q.range_query);
  EXPECT_FALSE(q.instant_query);
  EXPECT_TRUE(q.exemplar_query);
  EXPECT_EQ(q.legend_format, "{{pod}}");
  EXPECT_EQ(q.ref_id, "A");
  EXPECT_EQ(q.utc_offset_sec, 3600);
  EXPECT_EQ(q.start, At(1700000000));
  EXPECT_EQ(q.end, At(1700000000 + 6 * 3600));
  EXPECT_TRUE(q.scopes.empty());

  auto& attrs = r->span.attributes;
  // rawExpr keeps the expression as the user wrote it, and expr the one after replacement, so a
  // trace shows both.
  EXPECT_EQ(attrs.at("rawExpr"), tracing::AttributeValue("rate(x[$__rate_interval])"));
  EXPECT_EQ(attrs.at("expr"), tracing::AttributeValue("rate(x[1m0s])"));
  EXPECT_EQ(attrs.at("start_unixnano"), tracing::AttributeValue(int64_t{1700000000} * 1000000000));
  EXPECT_EQ(attrs.at("stop_unixnano"),
            tracing::AttributeValue(int64_t{1700000000 + 6 * 3600} * 1000000000));
  // Without filters the attributes are left out altogether, not set to empty lists, and nothing is
  // logged.
  EXPECT_EQ(attrs.count("scopeFilters"), 0u);
  EXPECT_EQ(attrs.count("adhocFilters"), 0u);
  EXPECT_TRUE(r->logger.lines.empty());
}

// The last argument marks the query as coming from an alert, which switches exemplars off although
// the JSON asks for them. The explicit instant also prevents the range default.
TEST(ParseTest, AlertingNeverRunsExemplars) {
  auto r = RunParse(SixHourQuery(R"({"expr":"up","instant":true,"exemplar":true})"), "", true);
  ASSERT_TRUE(r->query.ok());
  EXPECT_TRUE(r->query->instant_query);
  EXPECT_FALSE(r->query->range_query);
  EXPECT_FALSE(r->query->exemplar_query);
}

// The requested minute exceeds the raw 21.6 s and is then doubled by the factor.
TEST(ParseTest, RequestedIntervalAndFactor) {
  auto r = RunParse(SixHourQuery(R"({"expr":"up","interval":"1m","intervalFactor":2})"));
  ASSERT_TRUE(r->query.ok());
  EXPECT_EQ(r->query->step, 2min);
}

// 45000.9 is cut to 45000 ms; the fraction would otherwise end up in the step.
TEST(ParseTest, IntervalMsIsTruncated) {
  auto r = RunParse(SixHourQuery(R"({"expr":"up","intervalMs":45000.9})"));
  ASSERT_TRUE(r->query.ok());
  EXPECT_EQ(r->query->step, 45s);
}

// Two scopes filter the same key, env, with "equals". Their values are merged into one regular
// expression match, since two separate equality matchers could not both hold. The group-by key is
// added to the existing sum, and the quote in d"ev has to be escaped in the expression.
TEST(ParseTest, FiltersScopesAndGroupBy) {
  auto r = RunParse(SixHourQuery(R"j({"expr":"sum(rate(x[5m]))",
      "scopes":[{"title":"a","filters":[{"key":"env","operator":"equals","value":"prod"}]},
                {"title":"b","filters":[{"key":"env","operator":"equals","value":"d\"ev"}]}],
      "adhocFilters":[{"key":"pod","operator":"one-of","value":"","values":["p1","p2"]}],
      "groupByKeys":["pod"]})j"));
  ASSERT_TRUE(r->query.ok()) << r->query.error().Message();
  EXPECT_EQ(r->query->expr, R"(sum by (pod) (rate(x{env=~"prod|d\"ev",pod=~"p1|p2"}[5m])))");
  auto& attrs = r->span.attributes;
  // Filters appear one by one as they were given, before merging. The ad hoc entry shows its
  // single value, which is empty here, and not the values list p1, p2.
  EXPECT_EQ(attrs.at("scopeFilters"),
            tracing::AttributeValue(
                std::vector<std::string>{R"("env" "equals" "prod")", R"("env" "equals" "d\"ev")"}));
  EXPECT_EQ(attrs.at("adhocFilters"),
            tracing::AttributeValue(std::vector<std::string>{R"("pod" "one-of" "")"}));
  EXPECT_EQ(attrs.at("rawExpr"), tracing::AttributeValue("sum(rate(x[5m]))"));
  EXPECT_EQ(attrs.at("expr"), tracing::AttributeValue(r->query->expr));

  ASSERT_EQ(r->logger.lines.size(), 1u);
  const auto& line = r->logger.lines[0];
  EXPECT_EQ(line.level, log::Level::kInfo);
  EXPECT_EQ(line.message, "Applying scope filters");
  // Arguments alternate between key and value, so three counts make six entries. The scope count
  // is 2 because it counts filters, not the merged matcher.
  ASSERT_EQ(line.args.size(), 6u);
  EXPECT_EQ(line.args[0].text(), "scopeFiltersCount");
  EXPECT_EQ(line.args[1].Printed(), "2");
  EXPECT_EQ(line.args[2].text(), "adhocFiltersCount");
  EXPECT_EQ(line.args[3].Printed(), "1");
  EXPECT_EQ(line.args[4].text(), "groupByKeysCount");
  EXPECT_EQ(line.args[5].Printed(), "1");
}

// A group-by key is enough to trigger the rewrite and its log line, even without a filter.
TEST(ParseTest, GroupByAloneRewrites) {
  auto r = RunParse(SixHourQuery(R"j({"expr":"sum(up)","groupByKeys":["job"]})j"));
  ASSERT_TRUE(r->query.ok());
  EXPECT_EQ(r->query->expr, "sum by (job) (up)");
  EXPECT_EQ(r->span.attributes.count("adhocFilters"), 0u);
  EXPECT_EQ(r->logger.lines.size(), 1u);
}

// Errors from applying filters get no prefix. The typed promql::ParseErrors must remain reachable
// through errors::As, so wrapping it in plain text would break callers that look for it.
TEST(ParseTest, FilterErrorsPassUnchanged) {
  auto bad_op = RunParse(
      SixHourQuery(R"({"expr":"up","adhocFilters":[{"key":"a","operator":"like","value":"b"}]})"));
  ASSERT_FALSE(bad_op->query.ok());
  EXPECT_EQ(bad_op->query.error().Message(), "unknown operator \"like\"");
  auto bad_expr = RunParse(SixHourQuery(R"j({"expr":"sum(","groupByKeys":["a"]})j"));
  ASSERT_FALSE(bad_expr->query.ok());
  EXPECT_NE(errors::As<promql::ParseErrors>(bad_expr->query.error()), nullptr);
}

// Bad input counts as a downstream error. Decoding failures carry the "error unmarshaling query: "
// prefix, while a bad interval, found only after decoding, keeps the duration parser's own
// message.
TEST(ParseTest, ErrorsAreDownstream) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"{", "error unmarshaling query: unexpected end of JSON input"},
      {"", "error unmarshaling query: unexpected end of JSON input"},
      {R"({"range":"yes"})",
       "error unmarshaling query: json: cannot unmarshal string into field QueryModel.range of "
       "type bool"},
      {R"({"expr":"up","interval":"1.5d"})", "time: unknown unit \"d\" in duration \"1.5d\""},
  };
  for (const Case& c : cases) {
    auto r = RunParse(SixHourQuery(c.json));
    ASSERT_FALSE(r->query.ok()) << c.json;
    EXPECT_EQ(r->query.error().Message(), c.message);
    EXPECT_TRUE(config::IsDownstreamError(r->query.error())) << c.json;
  }
}

}  // namespace
}  // namespace tarnix::prometheus::models
