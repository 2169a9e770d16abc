/*
 * Pins how filters become PromQL label matchers and how those matchers and group-by keys are
 * worked into an expression, by exact output text and error messages and without a server. The
 * tests climb in layers: FilterToMatcher turns one filter into one matcher, FiltersToMatchers
 * merges or replaces a set of them by label, and ApplyFiltersAndGroupBy parses an expression,
 * rewrites its selectors and aggregations and prints it. An unknown operator is expected to
 * surface with the same message from each layer. The tests share no state, so their order does not
 * matter.
 */
#include "prometheus/models/filters.h"

#include <gtest/gtest.h>

#include "promql/parser.h"

namespace tarnix::prometheus::models {
namespace {

using promql::MatchType;

// Leaving values empty matters for the list operators: they then fall back to the single value.
ScopeFilter F(std::string key, std::string op, std::string value,
              std::vector<std::string> values = {}) {
  return ScopeFilter{std::move(key), std::move(value), std::move(values), std::move(op)};
}

// For one-of and not-one-of a non-empty list wins over value: "x" with {"a", "b"} gives a|b, while
// "x" alone gives x. Both become regular expression matchers even with a single entry.
TEST(FilterToMatcherTest, OperatorTable) {
  struct Case {
    ScopeFilter filter;
    MatchType type;
    const char* value;
  };
  const Case cases[] = {
      {F("env", "equals", "prod"), MatchType::kEqual, "prod"},
      {F("env", "not-equals", "prod"), MatchType::kNotEqual, "prod"},
      {F("env", "regex-match", "pro.*"), MatchType::kRegexp, "pro.*"},
      {F("env", "regex-not-match", "pro.*"), MatchType::kNotRegexp, "pro.*"},
      {F("env", "one-of", "x", {"a", "b"}), MatchType::kRegexp, "a|b"},
      {F("env", "one-of", "x"), MatchType::kRegexp, "x"},
      {F("env", "not-one-of", "x", {"a", "b", "c"}), MatchType::kNotRegexp, "a|b|c"},
      {F("env", "not-one-of", "x"), MatchType::kNotRegexp, "x"},
      // List values are joined as they are.
      {F("env", "one-of", "", {"a.b", "c"}), MatchType::kRegexp, "a.b|c"},
  };
  for (const Case& c : cases) {
    base::Result<promql::LabelMatcher> m = FilterToMatcher(c.filter);
    ASSERT_TRUE(m.ok()) << c.filter.op << ": " << m.error().Message();
    EXPECT_EQ(m->name(), "env");
    EXPECT_EQ(m->type(), c.type) << c.filter.op;
    EXPECT_EQ(m->value(), c.value) << c.filter.op;
  }
}

TEST(FilterToMatcherTest, Errors) {
  base::Result<promql::LabelMatcher> unknown = FilterToMatcher(F("env", "contains", "x"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown operator \"contains\"");
  EXPECT_EQ(FilterToMatcher(F("env", "", "x")).error().Message(), "unknown operator \"\"");

  base::Result<promql::LabelMatcher> bad = FilterToMatcher(F("env", "regex-match", "(a"));
  ASSERT_FALSE(bad.ok());
  // The message shows the pattern after anchoring with ^(?: and )$. The added parenthesis closes
  // the group opened by "(a", so the outer group is the one left open.
  EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing closing ): `^(?:(a)$`");
  // The list is joined before it is compiled, so one broken entry spoils the whole pattern (a|b.
  EXPECT_FALSE(FilterToMatcher(F("env", "one-of", "", {"(a", "b"})).ok());
  // Equality matchers take any text.
  EXPECT_TRUE(FilterToMatcher(F("env", "equals", "(a")).ok());
}

// Scope filters on one label are collected as alternatives, while an ad-hoc filter replaces
// whatever its label had before, from scope or from an earlier ad-hoc filter. The result comes out
// in label order: env precedes job although job is the scope filter.
TEST(FiltersToMatchersTest, MergingAndReplacing) {
  struct Case {
    const char* name;
    std::vector<ScopeFilter> scope;
    std::vector<ScopeFilter> adhoc;
    std::vector<std::string> want;  // printed matchers, by label
  };
  const Case cases[] = {
      {"scope filters on one label merge",
       {F("env", "equals", "prod"), F("env", "equals", "dev")},
       {},
       {"env=~\"prod|dev\""}},
      {"three alternatives",
       {F("env", "equals", "a"), F("env", "regex-match", "b.*"),
        F("env", "one-of", "", {"c", "d"})},
       {},
       {"env=~\"a|b.*|c|d\""}},
      {"ad-hoc filter wins",
       {F("env", "equals", "prod")},
       {F("env", "not-equals", "test")},
       {"env!=\"test\""}},
      {"last ad-hoc filter wins",
       {},
       {F("env", "equals", "a"), F("env", "equals", "b")},
       {"env=\"b\""}},
      {"different labels",
       {F("job", "equals", "api")},
       {F("env", "equals", "prod")},
       {"env=\"prod\"", "job=\"api\""}},
      // Exclusions merged stay exclusions (env=~"a|b" would select exactly what was excluded).
      {"exclusions merge into an exclusion",
       {F("env", "not-equals", "a"), F("env", "not-one-of", "", {"b", "c"})},
       {},
       {"env!~\"a|b|c\""}},
      // Literal values are escaped when they become a pattern.
      {"literal values are escaped",
       {F("host", "equals", "a.b"), F("host", "equals", "c")},
       {},
       {"host=~\"a\\\\.b|c\""}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<promql::LabelMatcher>> got = FiltersToMatchers(c.scope, c.adhoc);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    std::vector<std::string> printed;
    // String() escapes the value again, so the pattern a\.b prints with two backslashes and the
    // expected literal in the table needs four.
    for (const auto& m : *got) printed.push_back(m.String());
    EXPECT_EQ(printed, c.want) << c.name;
  }
  // One bad filter fails the whole call, even though the filter on a is valid.
  EXPECT_EQ(FiltersToMatchers({F("a", "equals", "x")}, {F("b", "bogus", "y")}).error().Message(),
            "unknown operator \"bogus\"");
  // A merged pattern must still compile.
  EXPECT_FALSE(
      FiltersToMatchers({F("a", "regex-match", "x"), F("a", "regex-match", "(")}, {}).ok());
}

// Each expression is parsed and printed anew, so layout is normalised as well: sum(x) by (job)
// comes out with the grouping in front. Matchers reach both sides of a / b, and keys reach each of
// the nested max, topk and sum; 1 + 1 has neither selector nor aggregation and stays as it is.
TEST(ApplyFiltersAndGroupByTest, PrintedRewrites) {
  struct Case {
    const char* expr;
    std::vector<ScopeFilter> scope;
    std::vector<ScopeFilter> adhoc;
    std::vector<std::string> group_by;
    const char* want;
  };
  // Keys are appended after existing grouping labels and duplicates are dropped: by (job) with
  // pod, job, pod gives (job, pod). On a without list a key is removed instead, so without (pod,
  // instance) becomes without (instance). Where there is no aggregation, as in up, the keys have
  // no effect.
  const Case cases[] = {
      {"sum(rate(http_requests_total[5m]))",
       {},
       {F("env", "equals", "prod")},
       {"pod"},
       "sum by (pod) (rate(http_requests_total{env=\"prod\"}[5m]))"},
      {"up{env=\"dev\"}", {}, {F("env", "equals", "prod")}, {}, "up{env=\"prod\"}"},
      {"up",
       {F("env", "equals", "prod"), F("env", "equals", "dev")},
       {},
       {},
       "up{env=~\"prod|dev\"}"},
      {"up",
       {F("env", "equals", "prod")},
       {F("env", "not-equals", "test")},
       {},
       "up{env!=\"test\"}"},
      {"sum by (job) (x)", {}, {}, {"job"}, "sum by (job) (x)"},
      {"sum(x) by (job)", {}, {}, {"pod", "job", "pod"}, "sum by (job, pod) (x)"},
      {"a / b", {}, {F("env", "equals", "prod")}, {}, "a{env=\"prod\"} / b{env=\"prod\"}"},
      // The metric name is never replaced; other matchers keep their place.
      {"{__name__=\"up\",job=\"x\"}",
       {},
       {F("job", "regex-match", "a|b")},
       {},
       "{__name__=\"up\",job=~\"a|b\"}"},
      {"up{job=\"x\"}", {}, {F("env", "equals", "prod")}, {}, "up{env=\"prod\",job=\"x\"}"},
      // Nested aggregations, parameters, subqueries and offsets.
      {"max(topk(3, sum by (job) (rate(x[5m] offset 1h))))",
       {},
       {F("env", "equals", "prod")},
       {"pod"},
       "max by (pod) (topk by (pod) (3, sum by (job, pod) (rate(x{env=\"prod\"}[5m] offset "
       "1h))))"},
      {"max_over_time(sum(x)[30m:1m])",
       {},
       {F("env", "equals", "p")},
       {"pod"},
       "max_over_time(sum by (pod) (x{env=\"p\"})[30m:1m])"},
      // Group-by keys on a "without" aggregation keep the key (it is never added to the
      // labels that are dropped).
      {"sum without (instance) (x)", {}, {}, {"pod"}, "sum without (instance) (x)"},
      {"sum without (pod, instance) (x)", {}, {}, {"pod"}, "sum without (instance) (x)"},
      {"sum without (pod) (x)", {}, {}, {"pod"}, "sum without () (x)"},
      {"1 + 1", {}, {F("env", "equals", "p")}, {"pod"}, "1 + 1"},
      // Keys that are not classic identifiers (OpenTelemetry attributes) print quoted, in
      // matchers and in grouping lists; classic ones stay bare.
      {"sum by (job) (rate(http_requests_total[5m]))",
       {},
       {F("service.name", "equals", "checkout")},
       {},
       "sum by (job) (rate(http_requests_total{\"service.name\"=\"checkout\"}[5m]))"},
      {"up",
       {F("k8s.namespace", "equals", "a"), F("k8s.namespace", "equals", "b")},
       {F("é", "not-one-of", "", {"x", "y"})},
       {"service.name", "job"},
       "up{\"k8s.namespace\"=~\"a|b\",\"é\"!~\"x|y\"}"},
      {"sum(x)", {}, {}, {"service.name", "job"}, "sum by (\"service.name\", job) (x)"},
      // Expressions in the Prometheus 3 language are read, and keep their quoted names.
      {"sum by (\"service.name\") (rate({\"http.server.requests\", \"service.name\"=\"a\"}[5m]))",
       {},
       {F("service.name", "equals", "checkout")},
       {"k8s.pod.name"},
       "sum by (\"service.name\", \"k8s.pod.name\") "
       "(rate({\"http.server.requests\",\"service.name\"="
       "\"checkout\"}[5m]))"},
      {"limitk(2, x)", {}, {F("env", "equals", "p")}, {"pod"}, "limitk by (pod) (2, x{env=\"p\"})"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ApplyFiltersAndGroupBy(c.expr, c.scope, c.adhoc, c.group_by);
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

TEST(ApplyFiltersAndGroupByTest, Errors) {
  base::Result<std::string> parse = ApplyFiltersAndGroupBy("sum(", {}, {F("a", "equals", "b")}, {});
  ASSERT_FALSE(parse.ok());
  // The typed error has to survive, so that a caller can tell a syntax error from a bad filter.
  EXPECT_NE(errors::As<promql::ParseErrors>(parse.error()), nullptr);

  base::Result<std::string> op = ApplyFiltersAndGroupBy("up", {}, {F("a", "like", "b")}, {});
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().Message(), "unknown operator \"like\"");

  // An empty key would print as {="a"} or by (""), which no server reads.
  struct Case {
    std::vector<ScopeFilter> scope, adhoc;
    std::vector<std::string> group_by;
    const char* want;
  };
  // A byte that is not valid UTF-8 appears escaped in the message, so the message itself stays
  // printable: the byte 0xff is shown as \xff.
  const Case cases[] = {
      {{}, {F("", "equals", "a")}, {}, "invalid filter key \"\": label name must not be empty"},
      {{F("", "one-of", "", {"a"})},
       {},
       {},
       "invalid filter key \"\": label name must not be empty"},
      {{},
       {F("a\xff", "equals", "a")},
       {},
       "invalid filter key \"a\\xff\": label name is not valid UTF-8"},
      {{}, {}, {"pod", ""}, "invalid group-by key \"\": label name must not be empty"},
  };
  for (const Case& c : cases) {
    // sum(up) has both a selector and an aggregation, so a filter key and a group-by key each have
    // a place to go.
    base::Result<std::string> got = ApplyFiltersAndGroupBy("sum(up)", c.scope, c.adhoc, c.group_by);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // FiltersToMatchers rejects the empty key by itself, without going through the expression
  // rewrite.
  EXPECT_FALSE(FiltersToMatchers({}, {F("", "equals", "a")}).ok());
}

}  // namespace
}  // namespace tarnix::prometheus::models
