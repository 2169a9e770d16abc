// The Prometheus 3 language of the parser and printer: quoted names, the later aggregations and
// functions, durations written as numbers and numbers written as durations; the 2.42 dialect
// refusing all of it; names that are not classic identifiers printing quoted in every place a
// name is printed. (Whether Prometheus's own grammar reads the forms: lezer_oracle_test.cc.)
#include <gtest/gtest.h>

#include "promql/names.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace tarnix::promql {
namespace {

// A bare number in a duration is seconds and a duration used as a number becomes seconds: `x[90]`
// is `1m30s`, and `vector(1h30m)` is 5400. Fractions below a millisecond are cut off in ranges, so
// `x[0.0015]`, 1.5 ms, prints as `1ms`.
TEST(Prometheus3Test, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A lone string in braces is the metric name and can move outside them, while `"__name__"="up"`
  // is a matcher and stays inside. Keywords are recognised in either case, so Bool needs quotes
  // just as on does; sum does not, as it can stand bare as a metric name.
  const Case cases[] = {
      // A quoted name that is a classic identifier prints bare, as a 2.x server expects.
      {R"({"up"})", "up"},
      {R"({"up", "job"="x"})", R"(up{job="x"})"},
      {R"({"__name__"="up"})", R"({__name__="up"})"},
      // Others print quoted: the metric name first inside the braces, then the sorted matchers.
      {R"({"my.metric"})", R"({"my.metric"})"},
      {R"({job="x", "my.metric", "a.b"="c"})", R"({"my.metric","a.b"="c",job="x"})"},
      {R"({'my.metric',})", R"({"my.metric"})"},
      {R"(up{"service.name"=~"a|b"})", R"(up{"service.name"=~"a|b"})"},
      {R"({"é\u00e9"="\x41"})", R"({"éé"="A"})"},
      {R"({"tab\there"="1"})", R"({"tab\there"="1"})"},
      {R"(rate({"a.b"}[5m] @ 100 offset 1m))", R"(rate({"a.b"}[5m] @ 100.000 offset 1m))"},
      // Words the lexer reads as something else cannot stand bare as metric names.
      {R"({"on"})", R"({"on"})"},
      {R"({"Bool"})", R"({"Bool"})"},
      {R"({"NaN"})", R"({"NaN"})"},
      {R"({"sum"})", "sum"},
      {R"({"a:b"})", "a:b"},
      // Grouping lists: bare when classic, quoted otherwise (inf and nan read as numbers there).
      {R"(sum by ("service.name", job) (x))", R"(sum by ("service.name", job) (x))"},
      {R"(sum by ("job") (x))", "sum by (job) (x)"},
      {R"(sum without ("a.b") (x))", R"(sum without ("a.b") (x))"},
      {R"(sum by ("inf", on) (x))", R"(sum by ("inf", on) (x))"},
      {R"(a / on ("x.y") group_left ("z-w") b)", R"(a / on ("x.y") group_left ("z-w") b)"},
      // Aggregations and functions added since 2.42.
      {"LIMITK(2, x)", "limitk(2, x)"},
      {"limit_ratio(0.1, x) by (job)", "limit_ratio by (job) (0.1, x)"},
      {R"(info(x, {a=~".*"}))", R"(info(x, {a=~".*"}))"},
      {"mad_over_time(x[5m])", "mad_over_time(x[5m])"},
      // Numbers of seconds where durations go, durations where numbers go, underscores.
      {"x[90]", "x[1m30s]"},
      {"x[1.5] offset -0.25", "x[1s500ms] offset -250ms"},
      {"x[5m:30] offset 3600", "x[5m:30s] offset 1h"},
      {"vector(1h30m) - 1_000.5", "vector(5400) - 1000.5"},
      {"-1m", "-60"},
      {"x[0.0015]", "x[1ms]"},
  };
  for (const Case& c : cases) {
    auto e = ParseExpr(c.in);
    ASSERT_TRUE(e.ok()) << c.in << ": " << e.error().Message();
    std::string printed = Print(**e);
    EXPECT_EQ(printed, c.want) << c.in;
    // Parsing the printed text and printing it again must change nothing, so the expected form is
    // checked as input too.
    auto again = ParseExpr(printed);
    ASSERT_TRUE(again.ok()) << printed << ": " << again.error().Message();
    EXPECT_EQ(Print(**again), printed);
  }
}

TEST(Prometheus3Test, TreesOfQuotedNames) {
  auto e = ParseExpr(R"({"my.metric", "service.name"="a"})");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const auto* vs = (*e)->As<VectorSelector>();
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(vs->name, "my.metric");
  // One string and one label matcher give two entries: the string fills the name field and also
  // adds a __name__ matcher.
  ASSERT_EQ(vs->label_matchers.size(), 2u);
  EXPECT_EQ(vs->label_matchers[0].name(), "service.name");
  // The metric name matcher comes last, as for a name written before the braces.
  EXPECT_EQ(vs->label_matchers[1].String(), R"(__name__="my.metric")");
  auto sel = ParseMetricSelector(R"({"a.b", c="d"})");
  ASSERT_TRUE(sel.ok()) << sel.error().Message();
  // The name is written first here, yet back() finds it, because its matcher is moved behind the
  // others.
  EXPECT_EQ(sel->back().value(), "a.b");
}

// The `\xff` case is plain ASCII in the query; the check applies to the decoded name, a lone byte
// 0xFF that cannot occur in UTF-8. A name set twice is reported at the start of the selector, not
// at the second name. `0.0001` seconds is a tenth of a millisecond, which comes to zero, so it
// gets the same message as `x[0]`. An underscore must stand between two digits, so `1__0` is
// refused where `1_000` is accepted.
TEST(Prometheus3Test, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({""="a"})", "1:2: parse error: label name must not be empty"},
      {R"({""})", "1:2: parse error: label name must not be empty"},
      {R"({"\xff"="a"})", "1:2: parse error: label name is not valid UTF-8"},
      {R"(sum by ("") (x))", "1:9: parse error: label name must not be empty"},
      {R"(x{"y"})", R"(1:1: parse error: metric name must not be set twice: "x" or "y")"},
      {R"({"a", "b"})", R"(1:1: parse error: metric name must not be set twice: "a" or "b")"},
      {R"({"a", __name__="b"})",
       R"(1:1: parse error: metric name must not be set twice: "a" or "b")"},
      {R"({"a" "b"})",
       R"(1:6: parse error: unexpected string "\"b\"" in label matching, expected label matching operator)"},
      {R"(limitk("a", x))",
       "1:8: parse error: expected type scalar in aggregation parameter, got string"},
      {"limitk(x)",
       "1:1: parse error: wrong number of arguments for aggregate expression provided, expected "
       "2, got 1"},
      {"info(x, 1)",
       R"(1:9: parse error: expected label selectors as the second argument to "info" function, got scalar)"},
      {"info(x, {}, {})",
       R"(1:1: parse error: expected at most 2 argument(s) in call to "info", got 3)"},
      {"x[0]", "1:3: parse error: duration must be greater than 0"},
      {"x offset 0.0001", "1:10: parse error: duration must be greater than 0"},
      {"x[1e300]", "1:3: parse error: duration out of range"},
      {"1__0", R"(1:1: parse error: bad number or duration syntax: "1")"},
      {"0x_1", R"(1:1: parse error: bad number or duration syntax: "0x")"},
  };
  for (const Case& c : cases) {
    auto e = ParseExpr(c.in);
    // The streamed Print runs only when the check fails, which is when the result holds a tree to
    // print.
    ASSERT_FALSE(e.ok()) << c.in << " -> " << Print(**e);
    EXPECT_EQ(e.error().Message(), c.want) << c.in;
  }
}

TEST(Prometheus3Test, ThePrometheus2DialectRefusesTheNewForms) {
  const ParseOptions v2 = ParseOptions::Prometheus2();
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a.b"="c"})",
       R"(1:2: parse error: unexpected string "\"a.b\"" in label matching, expected identifier or "}")"},
      {R"(sum by ("a.b") (x))",
       R"(1:9: parse error: unexpected string "\"a.b\"" in grouping opts, expected label)"},
      {"limitk(2, x)", R"(1:1: parse error: unknown function with name "limitk")"},
      {"info(x)", R"(1:1: parse error: unknown function with name "info")"},
      {"x[300]", "1:3: parse error: missing unit character in duration"},
      {"x offset 90", R"(1:10: parse error: unexpected number "90" in offset, expected duration)"},
      {"vector(1h)", R"(1:8: parse error: unexpected duration "1h")"},
      {"1_000", R"(1:1: parse error: bad number or duration syntax: "1")"},
  };
  for (const Case& c : cases) {
    auto e = ParseExpr(c.in, v2);
    ASSERT_FALSE(e.ok()) << c.in << " -> " << Print(**e);
    EXPECT_EQ(e.error().Message(), c.want) << c.in;
    // The same text must parse with the default options. This shows that the dialect is what
    // refuses it, not a mistake in the query.
    EXPECT_TRUE(ParseExpr(c.in).ok()) << c.in;
  }
  // limitk stays a metric name there.
  auto m = ParseExpr("limitk + limit_ratio", v2);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Without an argument list the word is an ordinary identifier. Followed by a parenthesis it is
  // taken for a function, hence the unknown function message above.
  EXPECT_EQ(Print(**m), "limitk + limit_ratio");
}

TEST(Prometheus3Test, BuiltTreesQuoteEveryNameThatNeedsIt) {
  // Unlike the parser, this adds no __name__ matcher, so each call decides whether the tree has
  // one.
  auto selector = [](std::string name, std::vector<LabelMatcher> matchers) {
    auto vs = std::make_unique<VectorSelector>();
    vs->name = std::move(name);
    vs->label_matchers = std::move(matchers);
    return vs;
  };
  auto eq = [](std::string name, std::string value) {
    return *LabelMatcher::New(MatchType::kEqual, std::move(name), std::move(value));
  };
  EXPECT_EQ(Print(*selector("", {eq("service.name", "a"), eq("job", "x")})),
            R"({"service.name"="a",job="x"})");
  // Name and matcher agree here, as they do after a parse, and the name must be printed once, not
  // twice. It needs quotes because group_left is a keyword.
  EXPECT_EQ(Print(*selector("group_left", {eq("__name__", "group_left")})), R"({"group_left"})");
  EXPECT_EQ(Print(*selector("x-y", {eq("a", "b")})), R"({"x-y",a="b"})");
  // The operator is left at its default, which prints as sum.
  AggregateExpr agg;
  agg.expr = selector("x", {});
  // Only pod can stand bare: nan would read as a number, and the others contain a dot or a space
  // or start with a digit.
  agg.grouping = {"nan", "k8s.pod", "pod", "1st", "a b"};
  EXPECT_EQ(Print(agg), R"(sum by ("nan", "k8s.pod", pod, "1st", "a b") (x))");

  struct NameCase {
    const char* name;
    // The three answers differ because the places do. A classic label is made of letters, digits
    // and underscores and does not start with a digit. A bare metric name may also contain colons,
    // but must not be a word like on or inf. A grouping list accepts on and atan2, but neither
    // colons nor inf.
    bool classic_label, bare_metric, bare_grouping;
  };
  const NameCase names[] = {
      {"job", true, true, true},    {"_x9", true, true, true},   {"a:b", false, true, false},
      {":a", false, true, false},   {"9a", false, false, false}, {"a.b", false, false, false},
      {"inf", true, false, false},  {"INF", true, false, false}, {"on", true, false, true},
      {"atan2", true, false, true}, {"sum", true, true, true},   {"offset", true, true, true},
      {"é", false, false, false},   {"", false, false, false},
  };
  for (const NameCase& n : names) {
    EXPECT_EQ(IsClassicLabelName(n.name), n.classic_label) << n.name;
    EXPECT_EQ(IsBareMetricName(n.name), n.bare_metric) << n.name;
    EXPECT_EQ(IsBareGroupingLabel(n.name), n.bare_grouping) << n.name;
  }
}

TEST(Prometheus3Test, LimitsHoldForTheNewForms) {
  std::string deep;
  // An aggregation added by the newer dialect has to obey the same depth limit as sum or abs.
  for (int i = 0; i < 50000; i++) deep += "limitk(1, ";
  deep += "x";
  for (int i = 0; i < 50000; i++) deep += ")";
  auto e = ParseExpr(deep);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("nests too deeply"), std::string::npos);
  // Many quoted names in one selector, and a huge quoted name: parsed, printed, no crash.
  std::string wide = "{";
  // The dot in each label, `l.0`, `l.1` and so on, is what makes the quotes necessary.
  for (int i = 0; i < 5000; i++) wide += "\"l." + std::to_string(i) + "\"=\"v\",";
  // The last entry has no operator, so it is the metric name. The comma left by the loop separates
  // it from the matchers.
  wide += "\"" + std::string(100000, 'n') + ".x\"}";
  auto w = ParseExpr(wide);
  // Cutting the message to 200 characters keeps a failure readable should it quote the huge input.
  ASSERT_TRUE(w.ok()) << w.error().Message().substr(0, 200);
  std::string printed = Print(**w);
  // The input has 163,896 characters: 2 braces, 100,004 for the quoted name and 63,890 for the
  // matchers with their commas. The bound therefore fails if the name or a large share of the
  // matchers is lost.
  EXPECT_GT(printed.size(), 150000u);
  auto again = ParseExpr(printed);
  ASSERT_TRUE(again.ok());
  // Compares with the first printout, not the input: matchers are sorted as text, which puts
  // `l.10` before `l.2`, so the generated order is not kept.
  EXPECT_EQ(Print(**again), printed);
}

}  // namespace
}  // namespace tarnix::promql
