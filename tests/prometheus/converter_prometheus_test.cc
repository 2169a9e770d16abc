// The converter on replies of a real Prometheus server, fetched through the project's HTTP
// client and decoded from its streaming body, compared with the same server's reply to a plain
// HTTP request read as a JSON document.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "httpclient/provider.h"
#include "prometheus/converter/converter.h"

namespace tarnix::prometheus::converter {
namespace {

using tarnix::testing::PrometheusFixture;

// A sample value text as written by the server (NaN, +Inf, -Inf or a decimal).
double Sample(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// NaN is unequal to itself and needs its own test. Other values, infinities included, must match
// exactly, since both sides come from the same decimal text.
void ExpectSameValue(double got, const std::string& want, const std::string& where) {
  double w = Sample(want);
  if (std::isnan(w)) {
    EXPECT_TRUE(std::isnan(got)) << where << ": " << got << " for " << want;
  } else {
    EXPECT_EQ(got, w) << where << " for " << want;
  }
}

// Cuts toward zero as the converter does: 1435781451.7819 s is 1435781451781.9 ms and gives
// 1435781451781. Rounding here would give a value one millisecond higher.
int64_t TruncatedMs(const base::JSON& t) {
  return static_cast<int64_t>(std::trunc(t.get<double>() * 1000.0));
}

class ConverterOnPrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = tarnix::testing::SharedPrometheus(&error);
    // The tests dereference server_ without a check, so a missing server has to stop them here.
    if (!server_) TARNIX_SKIP_OR_FAIL("no Prometheus server: " << error);
  }

  // The reply decoded from the streaming body of the project's HTTP client.
  backend::DataResponse Fetch(const std::string& url) {
    auto client = httpclient::New();
    EXPECT_TRUE(client.ok()) << client.error().Message();
    if (!client.ok()) return {};
    auto resp = (*client)->Get(base::Context::Background(), url);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    EXPECT_EQ((*resp)->status_code, 200);
    // The converter pulls from the open connection while it decodes, so the body is closed only
    // after the result is complete.
    backend::DataResponse r = ReadPrometheusStyleResult(*(*resp)->body);
    EXPECT_TRUE((*resp)->body->Close().ok());
    return r;
  }

  // The same reply as a JSON document.
  base::JSON Document(const std::string& url) {
    auto r = tarnix::testing::HTTPGet(url);
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().Message());
    // The returned nullptr becomes a JSON null, which the is_object() check of the range and
    // instant test catches before the document is indexed.
    if (!r.ok()) return nullptr;
    auto doc = base::ParseJSON(r->body);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : base::JSON();
  }

  // Borrowed from SharedPrometheus; this class does not delete it.
  PrometheusFixture* server_ = nullptr;
};

// Each query goes to the server twice, once through Fetch and once through Document. Explicit
// start, end and evaluation times make both requests ask for the same instants; without them the
// two replies could differ by the time between the calls.
TEST_F(ConverterOnPrometheusTest, RangeAndInstantQueriesMatchTheServersJSON) {
  const int64_t start = server_->data_start();
  const int64_t end = server_->data_end();
  struct Query {
    std::string expr;
    bool range;
  };
  const Query queries[] = {
      {"http_requests_total", true},
      {"rate(http_requests_total[5m])", true},
      {"sum by (job) (http_requests_total)", true},
      {"node_temperature_celsius / 0", true},   // +Inf
      {"(up - up) / 0", true},                  // NaN
      {"-node_temperature_celsius / 0", true},  // -Inf
      {"no_such_metric", true},
      {"up", false},
      {"histogram_quantile(0.9, sum by (le) (rate(http_request_duration_seconds_bucket[5m])))",
       false},
      {"no_such_metric", false},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.expr + (q.range ? " (range)" : " (instant)"));
    std::string url = server_->base_url() + (q.range ? "/api/v1/query_range" : "/api/v1/query") +
                      "?query=" + tarnix::testing::URLQueryEscape(q.expr);
    // A fractional step and evaluation time give sub-second sample times.
    url += q.range ? "&start=" + std::to_string(start) + ".123&end=" + std::to_string(end) +
                         "&step=37.5"
                   : "&time=" + std::to_string(start + 3600) + ".781";
    backend::DataResponse got = Fetch(url);
    base::JSON doc = Document(url);
    ASSERT_TRUE(got.error.ok()) << got.error.Message();
    ASSERT_TRUE(doc.is_object());
    const base::JSON& result = doc["data"]["result"];
    // Guards against a test that passes on nothing: only the query for the missing metric may have
    // an empty result, and the others must return at least one series.
    EXPECT_EQ(result.empty(), q.expr == "no_such_metric");
    // Frames are matched to series by index, so the counts must agree before the loop, and the
    // converter must keep the order of the server.
    ASSERT_EQ(got.frames.size(), result.size());
    for (size_t i = 0; i < result.size(); i++) {
      const data::Frame& f = *got.frames[i];
      const base::JSON& series = result[i];
      ASSERT_EQ(f.fields.size(), 2u);
      EXPECT_EQ(f.meta->type.String(), q.range ? "timeseries-multi" : "numeric-multi");
      data::Labels want_labels;
      for (auto it = series["metric"].begin(); it != series["metric"].end(); ++it) {
        want_labels[it.key()] = it.value().get<std::string>();
      }
      EXPECT_EQ(*f.fields[1]->labels, want_labels);
      // Brings both shapes to one list of points: a range series has many pairs under "values", an
      // instant one has a single pair under "value".
      std::vector<base::JSON> points;
      if (q.range) {
        for (const auto& p : series["values"]) points.push_back(p);
      } else {
        points.push_back(series["value"]);
      }
      const auto& times = f.fields[0]->Values<base::Time>();
      const auto& values = f.fields[1]->Values<double>();
      ASSERT_EQ(times.Len(), points.size());
      ASSERT_EQ(values.Len(), points.size());
      for (size_t j = 0; j < points.size(); j++) {
        std::string where = "series " + std::to_string(i) + " point " + std::to_string(j);
        // With a start at .123 and a step of 37.5 s the range times alternate between .123 and
        // .623, so lost milliseconds would show.
        EXPECT_EQ(base::UnixMillis(times[j]), TruncatedMs(points[j][0])) << where;
        ExpectSameValue(values[j], points[j][1].get<std::string>(), where);
      }
    }
  }
}

TEST_F(ConverterOnPrometheusTest, ScalarStringAndErrorReplies) {
  // The ".5" is added as text and puts the evaluation half a second past the minute, which the
  // scalar check expects as 500 ms.
  const std::string at = "&time=" + std::to_string(server_->data_start() + 60) + ".5";
  const std::string query = server_->base_url() + "/api/v1/query?query=";

  // Escaping matters for "1+1", because a bare plus in a query string is read as a blank.
  backend::DataResponse scalar = Fetch(query + tarnix::testing::URLQueryEscape("1+1") + at);
  ASSERT_TRUE(scalar.error.ok()) << scalar.error.Message();
  ASSERT_EQ(scalar.frames.size(), 1u);
  EXPECT_EQ(base::UnixMillis(scalar.frames[0]->fields[0]->Values<base::Time>()[0]),
            (server_->data_start() + 60) * 1000 + 500);
  EXPECT_EQ(scalar.frames[0]->fields[1]->Values<double>()[0], 2.0);

  backend::DataResponse text = Fetch(query + tarnix::testing::URLQueryEscape("\"hello\"") + at);
  ASSERT_TRUE(text.error.ok()) << text.error.Message();
  ASSERT_EQ(text.frames.size(), 1u);
  EXPECT_EQ(text.frames[0]->fields[1]->Values<std::string>()[0], "hello");

  // An invalid expression: the server answers 400 with an error envelope.
  auto client = httpclient::New();
  ASSERT_TRUE(client.ok());
  // Calls the client directly because Fetch expects a status of 200.
  auto resp = (*client)->Get(base::Context::Background(),
                             query + tarnix::testing::URLQueryEscape("sum(") + at);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 400);
  // The converter receives only the body, not the 400. It builds the error from the envelope as
  // the error type, a colon and the message.
  backend::DataResponse bad = ReadPrometheusStyleResult(*(*resp)->body);
  (*resp)->body->Close();
  // Only the prefix is compared, since the rest is the server's own description of the syntax
  // error.
  EXPECT_EQ(bad.error.Message().rfind("bad_data: ", 0), 0u) << bad.error.Message();
  EXPECT_TRUE(bad.frames.empty());
}

}  // namespace
}  // namespace tarnix::prometheus::converter
