/*
 * Pins down the exact text that Print, FormatNumber and FormatDuration produce. Most cases go
 * through Canonical, which parses and prints, so they cover parser and printer together;
 * hand-built trees test the printer without a parse. Rewrite adds a step between the two: it edits
 * the parsed tree in place, then prints it, and the last test feeds one such result back through
 * Canonical.
 */
#include "promql/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "promql/parser.h"

namespace tarnix::promql {
namespace {

// A parse failure is returned as text, so a case that does not parse shows up as a mismatch that
// includes the parser's message.
std::string Canonical(std::string_view s) {
  auto e = ParseExpr(s);
  if (!e.ok()) return "error: " + e.error().Message();
  return Print(**e);
}

// `017` is octal, 8 + 7 = 15, but `08` is not valid octal and reads as decimal 8. Exponents appear
// from 1e6 upwards and below 0.0001. `x[1y2w3d4h]` is 365 + 14 + 3 = 382 days and 4 hours, which
// is no whole number of weeks or years, so it prints in days; 371 days is exactly 53 weeks. `@
// 0.0015` is 1.5 ms and rounds to 2 ms, hence 0.002.
TEST(PrinterTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Matchers sorted by their printed text; the metric name outside the braces.
      {R"({a!~"b",__name__=~"foo.*"})", R"({__name__=~"foo.*",a!~"b"})"},
      {R"({job="x",__name__="up"})", R"({__name__="up",job="x"})"},
      {"up{}", "up"},
      {R"(up{b="1",a="2",})", R"(up{a="2",b="1"})"},
      // Strings: the decoded value quoted with backslash escapes.
      {R"('a"b')", R"("a\"b")"},
      {"`a\\nb`", R"("a\\nb")"},
      {R"("\x41\101\u0041")", R"("AAA")"},
      {R"("\377")", R"("\xff")"},
      {R"("é\u00a0\u200b\u2028\x00\x7f")", R"("é\u00a0\u200b\u2028\x00\x7f")"},
      // Numbers.
      {"0x1F", "31"},
      {"017", "15"},
      {"08", "8"},
      {"Inf", "+Inf"},
      {"-NaN", "NaN"},
      {"-0", "-0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456.7", "123456.7"},
      {"1234567", "1.234567e+06"},
      {"1e6", "1e+06"},
      {"1.7e9", "1.7e+09"},
      {"1e100", "1e+100"},
      // Signs fold into number literals only.
      {"- -1", "1"},
      {"1+-+-1", "1 + 1"},
      {"-(+1)", "-(1)"},
      {"+up", "+up"},
      {"--up", "--up"},
      {"-2 ^ 2", "-2 ^ 2"},
      // Durations in the largest exact units.
      {"x[1y2w3d4h]", "x[382d4h]"},
      {"x[371d]", "x[53w]"},
      {"x[365d]", "x[1y]"},
      {"x[90s]", "x[1m30s]"},
      {"x[1500ms]", "x[1s500ms]"},
      {"x[30m:]", "x[30m:]"},
      {"x[1h:90s]", "x[1h:1m30s]"},
      // @ after the range and before offset; milliseconds with three decimals.
      {"x offset 5m @ 100", "x @ 100.000 offset 5m"},
      {"x[5m] offset -1m @ end()", "x[5m] @ end() offset -1m"},
      {"x @ 0.0015", "x @ 0.002"},
      {"x @ start ( )", "x @ start()"},
      {"x[5m:] offset 1m @ 5", "x[5m:] @ 5.000 offset 1m"},
      // Aggregations: grouping first; empty by disappears, empty without stays.
      {"sum(rate(x[5m])) by (pod)", "sum by (pod) (rate(x[5m]))"},
      {"topk(2, up) by (job)", "topk by (job) (2, up)"},
      {"SUM BY (job) (up)", "sum by (job) (up)"},
      {"sum by () (up)", "sum(up)"},
      {"sum without () (up)", "sum without () (up)"},
      {"count_values without (a, b) ('v', up)", R"(count_values without (a, b) ("v", up))"},
      // Binary operators and matching.
      {"up==bool on(job)up", "up == bool on (job) up"},
      {"a/on(job)group_left(x)b", "a / on (job) group_left (x) b"},
      {"a * on (job) group_left () b", "a * on (job) group_left () b"},
      {"a + ignoring () b", "a + b"},
      {"a + on () b", "a + on () b"},
      {"a ATAN2 b", "a atan2 b"},
      // Kept so that the many-to-one match survives (Prometheus would print `a * b`).
      {"a * ignoring () group_left (x) b", "a * ignoring () group_left (x) b"},
      // Parentheses as written, never added.
      {"((a + b))", "((a + b))"},
      {"(1)", "(1)"},
      // Keywords as metric names; comments dropped.
      {"and and and", "and and and"},
      {R"(sum{a="b"})", R"(sum{a="b"})"},
      {"up > bool0", "up > bool0"},
      {"up # comment", "up"},
      {"sum(\n  up # inside\n)", "sum(up)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.out) << c.in;
}

TEST(PrinterTest, NumbersAndDurations) {
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatNumber(std::nan("")), "NaN");
  // This sum is not the double nearest to 0.3, and it takes 17 significant digits to read back as
  // the same value; rounding to 15 would print 0.3.
  EXPECT_EQ(FormatNumber(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(FormatNumber(-1.5e-7), "-1.5e-07");
  EXPECT_EQ(FormatNumber(100000), "100000");
  // The smallest and largest positive finite doubles, to cover both ends of the range.
  EXPECT_EQ(FormatNumber(5e-324), "5e-324");
  EXPECT_EQ(FormatNumber(1.7976931348623157e308), "1.7976931348623157e+308");
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(hours(24 * 7 * 2)), "2w");
  // Weeks and years are used only when they divide the whole duration: 14 days is `2w`, 15 days
  // stays `15d`, and two years plus a minute falls back to 2 * 365 = 730 days.
  EXPECT_EQ(FormatDuration(hours(24 * 15)), "15d");
  EXPECT_EQ(FormatDuration(hours(24 * 365 * 2) + minutes(1)), "730d1m");
  // 3,723,004 ms is 3,600,000 + 120,000 + 3,000 + 4.
  EXPECT_EQ(FormatDuration(milliseconds(3723004)), "1h2m3s4ms");
}

// Trees built or changed in code print like parsed ones.
TEST(PrinterTest, BuiltTrees) {
  auto sel = std::make_unique<VectorSelector>();
  // No __name__ matcher is added, unlike in a parsed selector, so the printer has to take the
  // metric name from this field.
  sel->name = "up";
  // The value holds a real newline, which must come out as the two characters `\n`.
  sel->label_matchers.push_back(*LabelMatcher::New(MatchType::kNotEqual, "job", "x\ny"));
  // The minus goes in front of the whole duration: 90 minutes prints as `1h30m`, giving `-1h30m`.
  sel->original_offset = std::chrono::minutes(-90);
  EXPECT_EQ(Print(*sel), R"(up{job!="x\ny"} offset -1h30m)");
  auto agg = std::make_unique<AggregateExpr>();
  agg->op = AggregateOp::kQuantile;
  agg->param = std::make_unique<NumberLiteral>(0.99);
  // The aggregation owns the selector from here on and sel is null, so the last check goes through
  // agg.
  agg->expr = std::move(sel);
  // Grouping labels keep the order given, le before job, whereas matchers are sorted when printed.
  agg->grouping = {"le", "job"};
  EXPECT_EQ(Print(*agg), R"(quantile by (le, job) (0.99, up{job!="x\ny"} offset -1h30m))");
}

// The rewrites that ad-hoc filters and group-by keys make, done by hand on parsed trees.
struct Filter {
  // Callers pass string literals, so the plain pointers below stay valid for the whole call.
  MatchType type;
  const char* name;
  const char* value;
};

// Adds the group_by keys to each aggregation and the filters to each vector selector, editing
// nodes through the mutable references that Inspect hands out. The walk goes on below an
// aggregation, so nested ones and the selectors inside them are changed as well. Text that does
// not parse comes back as an error string.
std::string Rewrite(std::string_view text, const std::vector<Filter>& filters,
                    const std::vector<std::string>& group_by) {
  auto parsed = ParseExpr(text);
  if (!parsed.ok()) return "error: " + parsed.error().Message();
  ExprPtr e = std::move(*parsed);
  Inspect(*e, [&](Expr& n, std::span<Expr* const>) {
    if (auto* agg = n.As<AggregateExpr>()) {
      for (const auto& key : group_by) {
        // Skips a key that is already listed, so adding job to `sum by (job) (x)` changes nothing.
        if (std::find(agg->grouping.begin(), agg->grouping.end(), key) == agg->grouping.end()) {
          agg->grouping.push_back(key);
        }
      }
    } else if (auto* vs = n.As<VectorSelector>()) {
      for (const Filter& f : filters) {
        LabelMatcher m = *LabelMatcher::New(f.type, f.name, f.value);
        bool placed = false;
        for (auto& existing : vs->label_matchers) {
          // A filter on a label that already has a matcher replaces it, operator included:
          // `env="dev"` becomes `env="prod"`. Keeping both would ask for two values at once and
          // select nothing.
          if (existing.name() == f.name) {
            existing = m;
            placed = true;
          }
        }
        // Appending is enough, because the printer sorts matchers and the position in the list
        // does not show.
        if (!placed) vs->label_matchers.push_back(m);
      }
    }
  });
  return Print(*e);
}

TEST(PrinterTest, FilterRewrites) {
  EXPECT_EQ(
      Rewrite("sum(rate(http_requests_total[5m]))", {{MatchType::kEqual, "env", "prod"}}, {"pod"}),
      R"(sum by (pod) (rate(http_requests_total{env="prod"}[5m])))");
  EXPECT_EQ(Rewrite(R"(up{env="dev"})", {{MatchType::kEqual, "env", "prod"}}, {}),
            R"(up{env="prod"})");
  EXPECT_EQ(Rewrite("up", {{MatchType::kRegexp, "env", "prod|dev"}}, {}), R"(up{env=~"prod|dev"})");
  EXPECT_EQ(Rewrite("up", {{MatchType::kNotEqual, "env", "test"}}, {}), R"(up{env!="test"})");
  EXPECT_EQ(Rewrite("sum by (job) (x)", {}, {"job"}), "sum by (job) (x)");
  EXPECT_EQ(Rewrite("sum without (job) (x)", {}, {"pod"}), "sum without (job, pod) (x)");
  EXPECT_EQ(Rewrite("a / b", {{MatchType::kEqual, "env", "prod"}}, {}),
            R"(a{env="prod"} / b{env="prod"})");
  // The result reads back as the same tree.
  std::string out = Rewrite(R"(topk(3, sum by (job) (rate({__name__=~"http_.*"}[5m] offset 1h))))",
                            {{MatchType::kRegexp, "env", "a|b"}}, {"pod"});
  EXPECT_EQ(
      out,
      R"(topk by (pod) (3, sum by (job, pod) (rate({__name__=~"http_.*",env=~"a|b"}[5m] offset 1h))))");
  // Compares text: parsing and printing the result once more must leave it unchanged.
  EXPECT_EQ(Canonical(out), out);
}

}  // namespace
}  // namespace tarnix::promql
