// The query executor against a real Prometheus server: the frames of range and instant queries
// are compared with what the same server returns to a direct HTTP request, and error replies
// (an invalid expression, a query that times out on the server) keep the server's texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "httpclient/provider.h"
#include "prometheus/client/client.h"
#include "prometheus/querydata/querydata.h"

namespace tarnix::prometheus::querydata {
namespace {

using tarnix::testing::PrometheusFixture;

class QueryDataPrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = tarnix::testing::SharedPrometheus(&error);
    if (!server_) TARNIX_SKIP_OR_FAIL("no Prometheus server: " << error);
  }

  std::shared_ptr<QueryData> Executor(const std::string& json_data) {
    config::DataSourceInstanceSettings s;
    s.url = server_->base_url();
    s.json_data = json_data;
    auto opts = client::CreateTransportOptions(base::Context(), s, log::DefaultLogger());
    EXPECT_TRUE(opts.ok());
    auto c = httpclient::NewProvider()->New(*opts);
    EXPECT_TRUE(c.ok());
    auto qd = QueryData::New(*c, config::FeatureToggles(), s, log::DefaultLogger());
    EXPECT_TRUE(qd.ok());
    return *qd;
  }

  backend::DataQuery Query(const std::string& ref_id, const std::string& expr, bool instant) {
    backend::DataQuery q;
    q.ref_id = ref_id;
    q.max_data_points = 100;
    q.time_range.from = base::FromUnixNanos((server_->data_start() + 600) * 1000000000LL);
    q.time_range.to = base::FromUnixNanos((server_->data_start() + 3600) * 1000000000LL);
    base::Json model = {{"expr", expr}, {instant ? "instant" : "range", true}};
    q.json = model.dump();
    return q;
  }

  PrometheusFixture* server_ = nullptr;
};

double ParseSample(const base::Json& v) {
  return std::strtod(v.get<std::string>().c_str(), nullptr);
}

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The direct reply's series as (labels -> list of (ms, value)).
using Samples = std::vector<std::pair<int64_t, double>>;
std::map<data::Labels, Samples> DirectSeries(const base::Json& data) {
  std::map<data::Labels, Samples> out;
  for (const auto& s : data["result"]) {
    data::Labels labels;
    for (const auto& [k, v] : s["metric"].items()) labels[k] = v.get<std::string>();
    Samples& samples = out[labels];
    auto add = [&](const base::Json& pair) {
      samples.emplace_back(static_cast<int64_t>(pair[0].get<double>() * 1000),
                           ParseSample(pair[1]));
    };
    if (s.contains("values")) {
      for (const auto& p : s["values"]) add(p);
    } else {
      add(s["value"]);
    }
  }
  return out;
}

TEST_F(QueryDataPrometheusTest, FramesMatchDirectReplies) {
  struct Case {
    const char* expr;
    bool instant;
  } cases[] = {
      {"http_requests_total", false},
      {"node_temperature_celsius", true},
      {"node_temperature_celsius", false},
      {"rate(http_requests_total[5m])", false},
      {"sum by (job) (rate(http_requests_total[5m]))", false},
      {"sum by (job) (rate(http_requests_total[5m]))", true},
      {"node_temperature_celsius / 0", false},
      {"-node_temperature_celsius / 0", true},
      {"(node_temperature_celsius - node_temperature_celsius) / 0", false},
      {"no_such_metric", false},
      {"no_such_metric", true},
  };
  for (const char* method : {"POST", "GET"}) {
    auto qd = Executor(std::string(R"({"httpMethod":")") + method + "\"}");
    std::vector<backend::DataQuery> queries;
    for (size_t i = 0; i < std::size(cases); ++i) {
      queries.push_back(Query("q" + std::to_string(i), cases[i].expr, cases[i].instant));
    }
    backend::QueryDataRequest req;
    req.queries = queries;
    auto res = qd->Execute(base::Context(), req);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(method) + " " + c.expr + (c.instant ? " instant" : " range"));
      const backend::DataResponse& r = res.responses["q" + std::to_string(i)];
      ASSERT_TRUE(r.error.ok()) << r.error.Message();
      ASSERT_FALSE(r.frames.empty());
      // The same request, sent directly.
      const data::Frame& first = *r.frames[0];
      int64_t step_ms = 0;
      std::string url;
      const int64_t from = server_->data_start() + 600, to = server_->data_start() + 3600;
      if (c.instant) {
        url = server_->base_url() +
              "/api/v1/query?query=" + tarnix::testing::UrlQueryEscape(c.expr) +
              "&time=" + std::to_string(to);
      } else {
        // The step is the one the executor chose; the range is aligned to it.
        ASSERT_NE(first.meta->custom.find("calculatedMinStep"), first.meta->custom.end());
        step_ms = first.meta->custom["calculatedMinStep"].get<int64_t>();
        const int64_t step = step_ms / 1000;
        url = server_->base_url() +
              "/api/v1/query_range?query=" + tarnix::testing::UrlQueryEscape(c.expr) +
              "&start=" + std::to_string(from / step * step) +
              "&end=" + std::to_string(to / step * step) + "&step=" + std::to_string(step);
      }
      auto direct = tarnix::testing::HttpGet(url);
      ASSERT_TRUE(direct.ok());
      ASSERT_EQ(direct->status, 200) << direct->body;
      auto j = base::ParseJson(direct->body);
      ASSERT_TRUE(j.ok());
      auto want = DirectSeries((*j)["data"]);
      if (want.empty()) {
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_TRUE(first.fields.empty());
        continue;
      }
      ASSERT_EQ(r.frames.size(), want.size());
      for (const auto& f : r.frames) {
        ASSERT_EQ(f->fields.size(), 2u);
        const data::Labels labels = f->fields[1]->labels.value_or(data::Labels());
        auto it = want.find(labels);
        ASSERT_NE(it, want.end()) << labels.String();
        const Samples& samples = it->second;
        ASSERT_EQ(f->Rows(), samples.size());
        for (size_t row = 0; row < samples.size(); ++row) {
          EXPECT_EQ(base::UnixMillis(std::get<base::Time>(f->At(0, row))), samples[row].first);
          EXPECT_TRUE(SameDouble(f->FloatAt(1, row).value(), samples[row].second))
              << row << ": " << f->FloatAt(1, row).value() << " vs " << samples[row].second;
        }
        if (labels.count("__name__")) {
          EXPECT_EQ(f->fields[1]->name, labels.at("__name__"));
        }
        if (!c.instant) {
          EXPECT_EQ(f->fields[0]->config->interval, static_cast<double>(step_ms));
        }
      }
    }
  }
}

TEST_F(QueryDataPrometheusTest, ServerErrorsKeepTheirTexts) {
  // The server's own answer to the invalid expression.
  auto direct = tarnix::testing::HttpGet(server_->base_url() + "/api/v1/query?query=sum%28");
  ASSERT_TRUE(direct.ok());
  ASSERT_EQ(direct->status, 400);
  auto j = base::ParseJson(direct->body);
  ASSERT_TRUE(j.ok());
  const std::string want_invalid =
      (*j)["errorType"].get<std::string>() + ": " + (*j)["error"].get<std::string>();

  // A tiny server-side time-out on an expensive expression: about 800,000 subquery points, so
  // that the evaluation outlasts the time-out even when the server's timer fires late on a
  // loaded machine.
  auto qd = Executor(R"({"queryTimeout":"1ms"})");
  backend::QueryDataRequest req;
  // Two failures of different kinds in one request keep apart. (A well-formed query under a
  // 1 ms time-out may itself run out of time on a loaded machine, so the good query goes
  // through an executor without one below.)
  req.queries = {Query("invalid", "sum(", true),
                 Query("slow", "count_over_time(http_requests_total[2h:100ms])", false)};
  auto res = qd->Execute(base::Context(), req);
  const backend::DataResponse& invalid = res.responses["invalid"];
  EXPECT_EQ(invalid.error.Message(), want_invalid);
  EXPECT_EQ(invalid.status.code(), 400);
  EXPECT_EQ(invalid.error_source, config::kErrorSourceDownstream);

  const backend::DataResponse& slow = res.responses["slow"];
  EXPECT_EQ(slow.error.Message().rfind("timeout: ", 0), 0u) << slow.error.Message();
  EXPECT_EQ(slow.status.code(), 503);
  EXPECT_EQ(slow.error_source, config::kErrorSourceDownstream);

  backend::QueryDataRequest fine_req;
  fine_req.queries = {Query("fine", "up", true)};
  auto fine = Executor("{}")->Execute(base::Context(), fine_req);
  EXPECT_TRUE(fine.responses["fine"].error.ok()) << fine.responses["fine"].error.Message();
}

}  // namespace
}  // namespace tarnix::prometheus::querydata
