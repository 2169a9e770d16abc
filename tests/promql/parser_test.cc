/*
 * Feeds query text to the PromQL parser and checks what comes back: tree shape, node fields, value
 * types, exact error messages, and behaviour on truncated or very deeply nested input. Shape
 * checks run the text through MustParse and then Tree, which spells out the nesting; field checks
 * downcast nodes with As and read them directly. Tests that expect or allow failure call ParseExpr
 * themselves and inspect the result. The walker test tells nodes apart by their printed text, so
 * it depends on the printer as well.
 */
#include "promql/parser.h"

#include <gtest/gtest.h>

#include <random>

#include "promql/corpus.h"
#include "promql/printer.h"

namespace tarnix::promql {
namespace {

// The tree with every node's structure made explicit: (op lhs rhs), (neg x), sel, ...
std::string Tree(const Expr& e) {
  // Only wrapping nodes and operators recurse. Aggregations and calls are leaves here, printed
  // whole, so operators inside their arguments do not appear in prefix form. Leaving out a default
  // label lets the compiler warn when a kind is not handled.
  switch (e.kind()) {
    case Expr::Kind::kNumberLiteral:
      return FormatNumber(e.As<NumberLiteral>()->value);
    case Expr::Kind::kStringLiteral:
      return Print(e);
    case Expr::Kind::kVectorSelector:
    case Expr::Kind::kMatrixSelector:
      return Print(e);
    case Expr::Kind::kSubqueryExpr:
      return "(subquery " + Tree(*e.As<SubqueryExpr>()->expr) + ")";
    case Expr::Kind::kParenExpr:
      return "(paren " + Tree(*e.As<ParenExpr>()->expr) + ")";
    case Expr::Kind::kUnaryExpr: {
      const auto* u = e.As<UnaryExpr>();
      // The operand's text follows without brackets of its own, so `-a offset 5m` gives `(neg a
      // offset 5m)`: the offset belongs to the selector and the minus wraps both.
      return std::string(u->op == UnaryOp::kSub ? "(neg " : "(pos ") + Tree(*u->expr) + ")";
    }
    case Expr::Kind::kBinaryExpr: {
      const auto* b = e.As<BinaryExpr>();
      // Modifiers such as bool or on (...) are left out, so a case that depends on them has to
      // check the node's fields instead.
      return "(" + std::string(BinaryOpString(b->op)) + " " + Tree(*b->lhs) + " " + Tree(*b->rhs) +
             ")";
    }
    case Expr::Kind::kAggregateExpr:
    case Expr::Kind::kCall:
      return Print(e);
  }
  return "?";
}

// A failed parse is recorded with the parser's message and yields nullptr. EXPECT is used because
// gtest's ASSERT macros return without a value, which does not compile in a function that returns
// one. The streamed text is evaluated only on failure, so error() is not called on a good result.
ExprPtr MustParse(std::string_view s) {
  auto e = ParseExpr(s);
  EXPECT_TRUE(e.ok()) << s << ": " << e.error().Message();
  return e.ok() ? std::move(*e) : nullptr;
}

// Unary minus binds looser than ^ but tighter than *, so `-a ^ b` negates the power while `-a * b`
// multiplies a negated a. Only ^ groups to the right. `and` and `unless` share one level above
// `or`. A sign directly before a number folds into the literal, so `- -1` is 1, but `-1 ^ 2` stays
// a negated power and `-(1)` keeps its unary node.
TEST(ParserTest, PrecedenceAndAssociativity) {
  struct Case {
    const char* in;
    const char* tree;
  } cases[] = {
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c % d", "(% (* (/ a b) c) d)"},
      {"a ^ b ^ c", "(^ a (^ b c))"},
      {"a * b ^ c", "(* a (^ b c))"},
      {"-a ^ b", "(neg (^ a b))"},
      {"-a * b", "(* (neg a) b)"},
      {"-a + b", "(+ (neg a) b)"},
      {"a * -b * c", "(* (* a (neg b)) c)"},
      {"a + -b * c", "(+ a (* (neg b) c))"},
      {"a ^ -b ^ c", "(^ a (neg (^ b c)))"},
      {"--a", "(neg (neg a))"},
      {"a or b and c", "(or a (and b c))"},
      {"a and b or c", "(or (and a b) c)"},
      {"a unless b and c", "(and (unless a b) c)"},
      {"a or b unless c", "(or a (unless b c))"},
      {"a == b + c", "(== a (+ b c))"},
      {"a > b == c", "(== (> a b) c)"},
      {"a + b > c and d", "(and (> (+ a b) c) d)"},
      {"a atan2 b * c", "(* (atan2 a b) c)"},
      {"a + b atan2 c", "(+ a (atan2 b c))"},
      {"(a + b) * c", "(* (paren (+ a b)) c)"},
      {"a + b offset 5m", "(+ a b offset 5m)"},
      {"-a offset 5m", "(neg a offset 5m)"},
      {"a offset 5m[10m:]", "(subquery a offset 5m)"},
      {"- -1", "1"},
      {"-1 ^ 2", "(neg (^ 1 2))"},
      {"2 ^ -1", "(^ 2 -1)"},
      {"-(1)", "(neg (paren 1))"},
      {"1 - -1", "(- 1 -1)"},
  };
  for (const auto& c : cases) {
    ExprPtr e = MustParse(c.in);
    // Stops on a failed parse, because Tree needs a node to dereference.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Tree(*e), c.tree) << c.in;
  }
}

TEST(ParserTest, SelectorTree) {
  ExprPtr e = MustParse(R"(http_requests_total{job=~"api|web",code!="500"} offset -5m)");
  const auto* vs = e->As<VectorSelector>();
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(vs->name, "http_requests_total");
  ASSERT_EQ(vs->label_matchers.size(), 3u);
  EXPECT_EQ(vs->label_matchers[0].String(), R"(job=~"api|web")");
  EXPECT_EQ(vs->label_matchers[1].String(), R"(code!="500")");
  // The metric name comes last, as an equality matcher on __name__.
  EXPECT_EQ(vs->label_matchers[2].String(), R"(__name__="http_requests_total")");
  // The sign is kept as written: a negative offset is a negative duration.
  EXPECT_EQ(vs->original_offset, std::chrono::minutes(-5));
  EXPECT_FALSE(vs->timestamp.has_value());

  e = MustParse(R"({__name__="up"} @ 1767229200.5)");
  vs = e->As<VectorSelector>();
  ASSERT_NE(vs, nullptr);
  // A name written as a matcher inside the braces leaves the name field empty, so code looking for
  // the metric name has to consult the matchers too.
  EXPECT_EQ(vs->name, "");
  ASSERT_EQ(vs->label_matchers.size(), 1u);
  // Timestamps are held in milliseconds: 1767229200.5 seconds times 1000.
  EXPECT_EQ(vs->timestamp, 1767229200500);

  e = MustParse("rate(x[1h30m] @ end() offset 1m)");
  const auto* call = e->As<Call>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->func->name, "rate");
  ASSERT_EQ(call->args.size(), 1u);
  const auto* ms = call->args[0]->As<MatrixSelector>();
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->range, std::chrono::minutes(90));
  // Modifiers after the brackets are stored on the inner vector selector; the matrix node itself
  // holds the range.
  EXPECT_EQ(ms->vector_selector->start_or_end, StartOrEnd::kEnd);
  EXPECT_EQ(ms->vector_selector->original_offset, std::chrono::minutes(1));

  e = MustParse("max_over_time(rate(x[5m])[30m:1m] @ start())");
  const auto* sq = e->As<Call>()->args[0]->As<SubqueryExpr>();
  ASSERT_NE(sq, nullptr);
  EXPECT_EQ(sq->range, std::chrono::minutes(30));
  EXPECT_EQ(sq->step, std::chrono::minutes(1));
  // For a subquery, @ is stored on the subquery node itself, unlike the range selector above.
  EXPECT_EQ(sq->start_or_end, StartOrEnd::kStart);
  EXPECT_NE(sq->expr->As<Call>(), nullptr);
}

// The trailing by clause belongs to topk and the without clause to the inner sum. The 3 goes to
// param, apart from the aggregated expression.
TEST(ParserTest, AggregationAndMatchingTree) {
  ExprPtr e = MustParse("topk(3, sum(x) without (instance)) by (job, le)");
  const auto* agg = e->As<AggregateExpr>();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->op, AggregateOp::kTopk);
  EXPECT_EQ(agg->grouping, (std::vector<std::string>{"job", "le"}));
  EXPECT_FALSE(agg->without);
  ASSERT_NE(agg->param, nullptr);
  EXPECT_EQ(agg->param->As<NumberLiteral>()->value, 3);
  const auto* inner = agg->expr->As<AggregateExpr>();
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->without);
  EXPECT_EQ(inner->grouping, std::vector<std::string>{"instance"});

  e = MustParse("a * on (job) group_left (team, owner) b");
  const auto* b = e->As<BinaryExpr>();
  ASSERT_TRUE(b->vector_matching.has_value());
  EXPECT_TRUE(b->vector_matching->on);
  EXPECT_EQ(b->vector_matching->card, VectorMatchCardinality::kManyToOne);
  EXPECT_EQ(b->vector_matching->matching_labels, std::vector<std::string>{"job"});
  EXPECT_EQ(b->vector_matching->include, (std::vector<std::string>{"team", "owner"}));

  e = MustParse("a and ignoring (x) b");
  // Set operators match many-to-many without a group modifier; ignoring (x) changes the labels
  // compared, not the cardinality.
  EXPECT_EQ(e->As<BinaryExpr>()->vector_matching->card, VectorMatchCardinality::kManyToMany);

  // Vector matching exists only between two instant vectors.
  e = MustParse("a > bool 1");
  EXPECT_TRUE(e->As<BinaryExpr>()->return_bool);
  EXPECT_FALSE(e->As<BinaryExpr>()->vector_matching.has_value());
  // With a scalar on one side the matching clause is accepted but dropped, so the tree prints as
  // plain `1 + a`.
  e = MustParse("1 + on () group_left () a");
  EXPECT_FALSE(e->As<BinaryExpr>()->vector_matching.has_value());
  EXPECT_EQ(e->String(), "1 + a");

  EXPECT_EQ(MustParse("1 + 2")->Type(), ValueType::kScalar);
  // One vector operand is enough to make the result a vector; parentheses pass on the type of what
  // they enclose.
  EXPECT_EQ(MustParse("1 + a")->Type(), ValueType::kVector);
  EXPECT_EQ(MustParse("(a[5m])")->Type(), ValueType::kMatrix);
  EXPECT_EQ(MustParse("scalar(a)")->Type(), ValueType::kScalar);
  EXPECT_EQ(MustParse("'s'")->Type(), ValueType::kString);
}

// Positions are line:column, counted from 1. `sum(x` has five characters and reports 1:6, just
// past its end; in `a +\n  b c` the newline restarts the column, so c is at 2:5. The regexp
// message shows the pattern `(` already wrapped as `^(?:()$`, since label regexps are anchored at
// both ends.
TEST(ParserTest, ErrorsCarryPositionsAndKinds) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "1:1: parse error: no expression found in input"},
      {"sum(x", "1:6: parse error: unclosed left parenthesis"},
      {"x)", "1:3: parse error: unexpected right parenthesis ')'"},
      {"1 +", "1:4: parse error: unexpected end of input"},
      {"sum by (a)", "1:11: parse error: unexpected end of input in aggregation"},
      {"foo{a=}", "1:7: parse error: unexpected \"}\" in label matching, expected string"},
      {"{}", "1:1: parse error: vector selector must contain at least one non-empty matcher"},
      {"rate(x)",
       "1:6: parse error: expected type range vector in call to function \"rate\", got instant "
       "vector"},
      {"x[0s]", "1:3: parse error: duration must be greater than 0"},
      {"1 > 2", "1:3: parse error: comparisons between scalars must use BOOL modifier"},
      {"x{a=~\"(\"}", "1:3: parse error: error parsing regexp: missing closing ): `^(?:()$`"},
      {"a +\n  b c", "2:5: parse error: unexpected identifier \"c\""},
      {"\"\\q\"", "1:1: parse error: unknown escape sequence U+0071 'q'"},
  };
  for (const auto& c : cases) {
    auto e = ParseExpr(c.in);
    ASSERT_FALSE(e.ok()) << c.in;
    EXPECT_EQ(e.error().Message(), c.error) << c.in;
    // The general error must convert to ParseErrors with a single entry that carries the query
    // text, so a caller can show the position against the input.
    const auto* errs = errors::As<ParseErrors>(e.error());
    ASSERT_NE(errs, nullptr);
    ASSERT_EQ(errs->errors().size(), 1u);
    EXPECT_EQ(errs->errors()[0].query, c.in);
  }
}

TEST(ParserTest, DeepNestingIsRefusedNotFatal) {
  // Builds open n times, inner, then close n times: n = 2 with `abs(`, `x` and `)` gives
  // `abs(abs(x))`. An empty open or close gives a pure suffix or prefix chain, as for the
  // subqueries and minus signs below.
  auto nested = [](int n, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  EXPECT_TRUE(ParseExpr(nested(250, "(", "1", ")")).ok());
  EXPECT_TRUE(ParseExpr(nested(120, "abs(", "x", ")")).ok());
  for (const std::string& deep :
       {nested(100000, "(", "1", ")"), nested(50000, "-", "x", ""), nested(50000, "abs(", "x", ")"),
        nested(50000, "sum(", "x", ")"), nested(50000, "", "x", "[1m:]")}) {
    auto e = ParseExpr(deep);
    ASSERT_FALSE(e.ok());
    // Checking the message shows that the depth limit refused the text, not some unrelated syntax
    // error.
    EXPECT_NE(e.error().Message().find("nests too deeply"), std::string::npos)
        << e.error().Message();
  }
  // Long operator chains grow the tree without recursion in the parser: also bounded.
  std::string chain = "x";
  for (int i = 0; i < 200; i++) chain += " + x";
  EXPECT_TRUE(ParseExpr(chain).ok());
  // Each further `or` puts a new node above the tree so far, because the operator groups to the
  // left, so depth grows with length. The earlier sum stays whole at the bottom, as + binds
  // tighter.
  for (int i = 0; i < 50000; i++) chain += " or x";
  EXPECT_FALSE(ParseExpr(chain).ok());
}

TEST(ParserTest, EveryPrefixOfTheCorpusParsesOrFails) {
  // Cut texts end in every state the lexer and parser can be in; none may crash or hang.
  for (const auto& c : testing::LoadCorpus()) {
    // The bound is inclusive, so both the empty text and the complete query are tried. Cuts fall
    // on bytes, not characters.
    for (size_t n = 0; n <= c.text.size(); n++) {
      auto e = ParseExpr(std::string_view(c.text).substr(0, n));
      if (e.ok()) {
        // A prefix that parses must also print as text the parser accepts. Only the success of the
        // second parse is checked, not that the trees agree.
        auto again = ParseExpr(Print(**e));
        ASSERT_TRUE(again.ok()) << c.text.substr(0, n) << " -> " << Print(**e);
      }
    }
  }
}

TEST(ParserTest, NewerFunctionsOnlyOnRequest) {
  EXPECT_FALSE(ParseExpr("histogram_avg(x)", ParseOptions::Prometheus2()).ok());
  ParseOptions options = ParseOptions::Prometheus2();
  options.enable_newer_functions = true;
  auto e = ParseExpr("sort_by_label(histogram_avg(x), \"a\", \"b\")", options);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(Print(**e), "sort_by_label(histogram_avg(x), \"a\", \"b\")");
  // Compares addresses: looking up a listed name must return that very entry, so two entries
  // sharing a name would fail here. The next check shows that lookup is case sensitive.
  for (const Function* f : AllFunctions()) EXPECT_EQ(GetFunction(f->name), f);
  EXPECT_EQ(GetFunction("Rate"), nullptr);
}

TEST(ParserTest, MetricSelector) {
  auto m = ParseMetricSelector(R"(up{job="api",code=~"5.."})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[2].String(), R"(__name__="up")");
  // Ranges and aggregations are valid expressions but not plain selectors, so they are refused
  // here along with the unclosed brace.
  EXPECT_FALSE(ParseMetricSelector("up[5m]").ok());
  EXPECT_FALSE(ParseMetricSelector("sum(up)").ok());
  EXPECT_FALSE(ParseMetricSelector("up{").ok());
}

TEST(ParserTest, Durations) {
  using namespace std::chrono;
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("250ms"), milliseconds(250));
  // A year counts as 365 days and a week as 7, with no calendar involved.
  EXPECT_EQ(*ParseDuration("1y2w3d4h5m6s7ms"),
            hours(24 * 365 + 24 * 14 + 24 * 3 + 4) + minutes(5) + seconds(6) + milliseconds(7));
  EXPECT_EQ(*ParseDuration("0"), nanoseconds(0));
  // Units must run from larger to smaller, so `1m1h` is invalid although `1h30m` is fine.
  EXPECT_EQ(ParseDuration("1m1h").error().Message(), "not a valid duration string: \"1m1h\"");
  EXPECT_EQ(ParseDuration("5x").error().Message(), "not a valid duration string: \"5x\"");
  // 300 years of 365 days is about 9.46e18 nanoseconds, more than a signed 64-bit count can hold
  // (about 9.22e18). The next case has a number that is itself too large for 64 bits.
  EXPECT_EQ(ParseDuration("300y").error().Message(), "duration out of range");
  EXPECT_EQ(ParseDuration("99999999999999999999s").error().Message(), "duration out of range");
  EXPECT_EQ(ParseDuration("").error().Message(), "empty duration string");
}

TEST(WalkTest, VisitsEveryNodeParentsFirst) {
  ExprPtr e = MustParse("sum by (job) (rate(a[5m])) / on (job) topk(2, b)");
  std::vector<std::string> seen;
  Inspect(*e, [&](const Expr& n, std::span<const Expr* const> path) {
    // The path holds the node's ancestors, so its length is the depth: 0 for the root. The
    // expected list fixes the order too: left operand before right, and an aggregation's parameter
    // before its expression.
    seen.push_back(std::to_string(path.size()) + ":" + Print(n));
  });
  std::vector<std::string> want = {
      "0:sum by (job) (rate(a[5m])) / on (job) topk(2, b)",
      "1:sum by (job) (rate(a[5m]))",
      "2:rate(a[5m])",
      "3:a[5m]",
      "4:a",
      "1:topk(2, b)",
      "2:2",
      "2:b",
  };
  EXPECT_EQ(seen, want);

  // An error stops the walk.
  int visited = 0;
  base::Error err = Walk(*e, [&](Expr& n, std::span<Expr* const>) -> base::Error {
    visited++;
    // The visitor has seen the division, the sum, rate and now `a[5m]`, hence the count of 4;
    // neither `a` nor topk is reached. An empty Error lets the walk go on.
    if (n.As<MatrixSelector>()) return base::Error::New("stop");
    return {};
  });
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_EQ(visited, 4);

  // Changes made through the walker show in the printed text; clones are independent.
  ExprPtr copy = e->Clone();
  Inspect(*e, [](Expr& n, std::span<Expr* const>) {
    if (auto* vs = n.As<VectorSelector>()) {
      // Matchers are not visited as nodes, so growing the list does not disturb the walk. The
      // entry lands after the __name__ matcher that the parser puts last.
      vs->label_matchers.push_back(*LabelMatcher::New(MatchType::kEqual, "env", "prod"));
    }
  });
  EXPECT_EQ(Print(*e),
            R"(sum by (job) (rate(a{env="prod"}[5m])) / on (job) topk(2, b{env="prod"}))");
  EXPECT_EQ(Print(*copy), "sum by (job) (rate(a[5m])) / on (job) topk(2, b)");
}

}  // namespace
}  // namespace tarnix::promql
