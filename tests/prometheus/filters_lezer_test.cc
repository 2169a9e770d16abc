// Rewritten expressions with filter keys and group-by keys that are not classic identifiers,
// checked with the Prometheus project's own PromQL grammar (npm @prometheus-io/lezer-promql
// under node): what the plugin sends to a Prometheus 3 server must be read without error.
#include <gtest/gtest.h>

#include "common/lezer_promql.h"
#include "common/skip_or_fail.h"
#include "prometheus/models/filters.h"

namespace tarnix::prometheus::models {
namespace {

// The parameters read as key, operator, value, while ScopeFilter is initialised with the operator
// last. Key, value and operator are all strings, so a mix-up of the order here would still
// compile.
ScopeFilter F(std::string key, std::string op, std::string value,
              std::vector<std::string> values = {}) {
  return ScopeFilter{std::move(key), std::move(value), std::move(values), std::move(op)};
}

TEST(FiltersLezerTest, RewritesWithOpenTelemetryKeysAreReadByThePrometheus3Grammar) {
  std::string why;
  // Comes before any rewriting; why carries the reason the grammar cannot be run into the message.
  if (!tarnix::testing::HaveLezerPromql(&why)) TARNIX_SKIP_OR_FAIL(why);
  struct Case {
    const char* expr;
    std::vector<ScopeFilter> scope, adhoc;
    std::vector<std::string> group_by;
  };
  const Case cases[] = {
      {"sum by (job) (rate(http_requests_total[5m]))",
       {},
       {F("service.name", "equals", "checkout")},
       {}},
      {"histogram_quantile(0.99, sum by (le) (rate(http_server_duration_bucket[5m])))",
       {F("deployment.environment", "one-of", "", {"prod", "staging"})},
       {F("service.name", "not-equals", "checkout"), F("http.route", "regex-match", "/api/.*")},
       {"service.name", "k8s.pod.name"}},
      {"x / on (job) group_left (version) y",
       {},
       {F("k8s-cluster", "regex-not-match", "dev.*"), F("名前", "equals", "値")},
       {"host.name"}},
      {"topk(5, sum without (instance) ({\"http.server.requests\"}))",
       {},
       {F("url.scheme", "equals", "https")},
       {"service.name"}},
      {"count_values(\"v\", up) or on () vector(0)", {}, {F("a b", "equals", "c\"d")}, {"x.y"}},
  };
  // Collects the rewrites in case order so that one LezerParse call checks them together and
  // verdict i belongs to rewritten[i].
  std::vector<std::string> rewritten;
  for (const Case& c : cases) {
    base::Result<std::string> got = ApplyFiltersAndGroupBy(c.expr, c.scope, c.adhoc, c.group_by);
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Message();
    rewritten.push_back(*got);
  }
  // The grammar would also accept an expression returned unchanged, so the first rewrite is
  // compared by text to show that the quoted key reaches the selector.
  EXPECT_EQ(rewritten[0],
            "sum by (job) (rate(http_requests_total{\"service.name\"=\"checkout\"}[5m]))");
  std::string error;
  auto verdicts = tarnix::testing::LezerParse(rewritten, &error);
  // An empty result means the parser run itself failed, which is different from a verdict whose ok
  // is false.
  ASSERT_TRUE(verdicts.has_value()) << error;
  for (size_t i = 0; i < rewritten.size(); i++) {
    EXPECT_TRUE((*verdicts)[i].ok)
        << "grammar error at byte " << (*verdicts)[i].error_at << " of " << rewritten[i];
  }
}

}  // namespace
}  // namespace tarnix::prometheus::models
