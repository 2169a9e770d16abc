// Rewritten expressions evaluated on a real Prometheus server next to hand-written references:
// the printed text alone cannot show whether a rewrite selects the right series.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "prometheus/models/filters.h"

namespace tarnix::prometheus::models {
namespace {

constexpr int64_t kT0 = 1700000000;
// Falls on the sample with i = 5 (5 * 60 s), so an instant query finds a value at exactly that
// time.
constexpr int64_t kEvalAt = kT0 + 300;

// Returns OpenMetrics text with eleven samples, one minute apart, for each of four constant
// series. The values are powers of two, so a sum tells which series went into it: 3 can only be 1
// + 2, the two prod series, and 5 only 1 + 4, the two with pod p1.
std::string Fixture() {
  struct Series {
    const char* labels;
    int value;
  };
  const Series series[] = {
      {R"(env="prod",pod="p1",instance="i1",host="a.b")", 1},
      {R"(env="prod",pod="p2",instance="i2",host="axb")", 2},
      {R"(env="dev",pod="p1",instance="i3",host="c")", 4},
      {R"(env="test",pod="p3",instance="i4",host="c")", 8},
  };
  std::string out = "# TYPE x gauge\n";
  for (const Series& s : series) {
    for (int i = 0; i <= 10; ++i) {
      out += "x{" + std::string(s.labels) + "} " + std::to_string(s.value) + " " +
             std::to_string(kT0 + 60 * i) + "\n";
    }
  }
  // OpenMetrics requires this end marker.
  out += "# EOF\n";
  return out;
}

class FiltersOnPrometheusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarnix::testing::PrometheusOptions options;
    options.openmetrics = Fixture();
    base::Result<std::unique_ptr<tarnix::testing::PrometheusFixture>> started =
        tarnix::testing::PrometheusFixture::Start(std::move(options));
    // A failed start is only recorded here and reported by SetUp for each test. On success
    // release() passes ownership to the static pointer, which TearDownTestSuite deletes.
    if (started.ok()) {
      server_ = std::move(started).value().release();
    } else {
      start_error_ = started.error().Message();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Eval uses server_ without a check, so a null pointer has to be caught here.
    if (!server_) TARNIX_SKIP_OR_FAIL("no Prometheus server: " << start_error_);
  }

  // Series of an instant query: printed label set -> value.
  static std::map<std::string, std::string> Eval(const std::string& expr) {
    std::map<std::string, std::string> out;
    // The time is fixed because the server would otherwise evaluate at its current time, far from
    // the fixture's samples.
    base::Result<tarnix::testing::HTTPResponse> r = tarnix::testing::HTTPGet(
        server_->base_url() + "/api/v1/query?query=" + tarnix::testing::URLQueryEscape(expr) +
        "&time=" + std::to_string(kEvalAt));
    // ASSERT macros need a void function, so failures are recorded with EXPECT and an empty map is
    // returned. Two failed queries then compare equal, but the test has already failed.
    EXPECT_TRUE(r.ok() && r->status == 200)
        << expr << ": " << (r.ok() ? r->body : r.error().Message());
    if (!r.ok() || r->status != 200) return out;
    base::Result<base::JSON> doc = base::ParseJSON(r->body);
    EXPECT_TRUE(doc.ok()) << r->body;
    if (!doc.ok()) return out;
    for (const base::JSON& series : (*doc)["data"]["result"]) {
      // An instant result holds a pair of timestamp and value, the value as a string; index 1
      // takes the value and the timestamp is ignored.
      out[series["metric"].dump()] = series["value"][1].get<std::string>();
    }
    return out;
  }

  static std::string Rewrite(const std::string& expr, const std::vector<ScopeFilter>& scope,
                             const std::vector<ScopeFilter>& adhoc,
                             const std::vector<std::string>& group_by) {
    base::Result<std::string> r = ApplyFiltersAndGroupBy(expr, scope, adhoc, group_by);
    EXPECT_TRUE(r.ok()) << expr << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : "";
  }

  static tarnix::testing::PrometheusFixture* server_;
  static std::string start_error_;
};

tarnix::testing::PrometheusFixture* FiltersOnPrometheusTest::server_ = nullptr;
std::string FiltersOnPrometheusTest::start_error_;

ScopeFilter F(std::string key, std::string op, std::string value,
              std::vector<std::string> values = {}) {
  return ScopeFilter{std::move(key), std::move(value), std::move(values), std::move(op)};
}

TEST_F(FiltersOnPrometheusTest, AdhocFilterAndGroupBy) {
  const std::string got = Rewrite("sum(x)", {}, {F("env", "equals", "prod")}, {"pod"});
  EXPECT_EQ(Eval(got), Eval(R"(sum by (pod) (x{env="prod"}))"));
  // Two empty results would compare equal too; the size proves that p1 and p2 came back.
  EXPECT_EQ(Eval(got).size(), 2u);
}

TEST_F(FiltersOnPrometheusTest, GroupByOnWithoutKeepsTheLabel) {
  // Grouping by pod must leave pod on every result series. Adding pod to the "without" list
  // would drop it instead.
  const std::string got = Rewrite("sum without (instance) (x)", {}, {}, {"pod"});
  EXPECT_EQ(Eval(got), Eval("sum without (instance) (x)"));
  const std::string dropped = Rewrite("sum without (instance, pod) (x)", {}, {}, {"pod"});
  EXPECT_EQ(Eval(dropped), Eval("sum without (instance) (x)"));
  for (const auto& [labels, value] : Eval(dropped)) {
    EXPECT_NE(labels.find("\"pod\""), std::string::npos) << labels;
  }
  EXPECT_NE(Eval("sum without (instance, pod) (x)"), Eval(dropped));
}

TEST_F(FiltersOnPrometheusTest, MergedExclusionsStillExclude) {
  const std::string got =
      Rewrite("x", {F("env", "not-equals", "test"), F("env", "not-equals", "dev")}, {}, {});
  // Merging into a positive env=~"test|dev" would also select two series, so the count alone does
  // not show the exclusion; the reference does.
  EXPECT_EQ(Eval(got), Eval(R"(x{env!="test",env!="dev"})"));
  EXPECT_EQ(Eval(got).size(), 2u);
}

TEST_F(FiltersOnPrometheusTest, MergedLiteralValuesMatchExactly) {
  const std::string got =
      Rewrite("x", {F("host", "equals", "a.b"), F("host", "equals", "c")}, {}, {});
  // Unescaped, "a.b" would also select host="axb".
  EXPECT_EQ(Eval(got), Eval(R"(x{host="a.b"} or x{host="c"})"));
  // One series has host a.b and two have host c, which makes three; matching axb as well would
  // make four.
  EXPECT_EQ(Eval(got).size(), 3u);
}

TEST_F(FiltersOnPrometheusTest, ScopeAlternativesAndAdhocOverride) {
  EXPECT_EQ(Eval(Rewrite("x", {F("env", "equals", "prod"), F("env", "equals", "dev")}, {}, {})),
            Eval(R"(x{env="prod"} or x{env="dev"})"));
  // The ad-hoc filter on env displaces both the scope filter and the matcher in the expression,
  // leaving the prod and dev series.
  EXPECT_EQ(Eval(Rewrite(R"(x{env="dev"})", {F("env", "equals", "prod")},
                         {F("env", "not-equals", "test")}, {})),
            Eval(R"(x{env!="test"})"));
  EXPECT_EQ(Eval(Rewrite("x / x", {}, {F("pod", "one-of", "", {"p1", "p3"})}, {})),
            Eval(R"(x{pod=~"p1|p3"} / x{pod=~"p1|p3"})"));
}

}  // namespace
}  // namespace tarnix::prometheus::models
