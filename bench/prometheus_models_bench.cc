// Parse of a typical dashboard query (two ad-hoc filters, one group-by key, a rate interval)
// against the bare PromQL parse and print of the same expression, in the same run. Report the
// ratio BM_Parse* / BM_PromqlParsePrint.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "log/log.h"
#include "prometheus/models/filters.h"
#include "prometheus/models/interval.h"
#include "prometheus/models/query.h"
#include "promql/parser.h"
#include "promql/printer.h"
#include "tracing/trace.h"

namespace tarnix::prometheus::models {
namespace {

// The expression as the panel's author wrote it.
constexpr const char* kDashboardExpr =
    "sum by (job) (rate(http_requests_total{job=~\"api|web\",code=~\"5..\"}[$__rate_interval]))"
    " / sum by (job) (rate(http_requests_total{job=~\"api|web\"}[$__rate_interval]))";
// The same expression after interpolation (what the PromQL parser sees inside Parse).
constexpr const char* kInterpolatedExpr =
    "sum by (job) (rate(http_requests_total{job=~\"api|web\",code=~\"5..\"}[1m0s]))"
    " / sum by (job) (rate(http_requests_total{job=~\"api|web\"}[1m0s]))";

class DiscardSpan : public tracing::Span {
 public:
  const tracing::SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return true; }
  void SetAttribute(std::string_view, tracing::AttributeValue v) override {
    benchmark::DoNotOptimize(v);
  }
  void SetAttributes(tracing::Attributes) override {}
  void AddEvent(std::string_view, tracing::Attributes) override {}
  void RecordError(const base::Error&) override {}
  void SetStatus(tracing::StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void End(std::optional<base::Time>) override {}

 private:
  tracing::SpanContext sc_;
};

DataQuery DashboardQuery() {
  DataQuery q;
  q.ref_id = "A";
  q.max_data_points = 1000;
  q.interval = std::chrono::seconds(30);
  q.time_range.from = base::FromUnixNanos(int64_t{1700000000} * 1000000000);
  q.time_range.to = q.time_range.from + std::chrono::hours(6);
  std::string json = R"({"expr":)";
  base::AppendJSONString(json, kDashboardExpr);
  json += R"(,"range":true,"legendFormat":"{{job}}","intervalMs":30000,"maxDataPoints":1000,)"
          R"("adhocFilters":[{"key":"env","operator":"equals","value":"prod"},)"
          R"({"key":"region","operator":"one-of","value":"","values":["eu-west-1","us-east-1"]}],)"
          R"("groupByKeys":["pod"],"refId":"A","utcOffsetSec":0})";
  q.json = std::move(json);
  return q;
}

void RunParse(benchmark::State& state, const log::Logger& logger) {
  const DataQuery q = DashboardQuery();
  const auto calculator = NewIntervalCalculator();
  DiscardSpan span;
  const base::Context ctx;
  for (auto _ : state) {
    base::Result<Query> r = Parse(ctx, span, q, "15s", *calculator, logger, false);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Logging at info level into /dev/null: the "Applying scope filters" line is written.
void BM_ParseLoggingInfo(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  log::LoggerOptions options;
  options.level = log::Level::kInfo;
  options.fd = fd;
  log::LoggerSharedPtr logger = log::NewLoggerWithOptions(options);
  RunParse(state, *logger);
  ::close(fd);
}
BENCHMARK(BM_ParseLoggingInfo);

// Logging at warn level: no line is written.
void BM_ParseNoLogLine(benchmark::State& state) {
  log::LoggerOptions options;
  options.level = log::Level::kWarn;
  log::LoggerSharedPtr logger = log::NewLoggerWithOptions(options);
  RunParse(state, *logger);
}
BENCHMARK(BM_ParseNoLogLine);

// The reference: parse and print of the same expression.
void BM_PromqlParsePrint(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<promql::ExprPtr> e = promql::ParseExpr(kInterpolatedExpr);
    if (!e.ok()) state.SkipWithError(e.error().Message().c_str());
    std::string text = promql::Print(**e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PromqlParsePrint);

// Parts of Parse, for locating its cost.
void BM_PartDecodeQueryModel(benchmark::State& state) {
  const DataQuery q = DashboardQuery();
  for (auto _ : state) {
    base::Result<QueryModel> m = DecodeQueryModel(q.json);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PartDecodeQueryModel);

void BM_PartApplyFilters(benchmark::State& state) {
  const std::vector<ScopeFilter> adhoc = {{"env", "prod", {}, "equals"},
                                          {"region", "", {"eu-west-1", "us-east-1"}, "one-of"}};
  const std::vector<std::string> group_by = {"pod"};
  for (auto _ : state) {
    base::Result<std::string> r = ApplyFiltersAndGroupBy(kInterpolatedExpr, {}, adhoc, group_by);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PartApplyFilters);

}  // namespace
}  // namespace tarnix::prometheus::models

BENCHMARK_MAIN();
