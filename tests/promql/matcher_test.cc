/*
 * Checks matchers built by LabelMatcher::New: which values each match type takes, how a matcher
 * prints, and the exact message for a pattern that is refused. New yields either a matcher or an
 * error, so the tests dereference it directly where the pattern must be valid and test ok() first
 * where it must fail. The tests share no state.
 */
#include "promql/matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarnix::promql {
namespace {

TEST(MatcherTest, MatchTypes) {
  auto eq = *LabelMatcher::New(MatchType::kEqual, "job", "api");
  EXPECT_TRUE(eq.Matches("api"));
  EXPECT_FALSE(eq.Matches("apis"));
  auto ne = *LabelMatcher::New(MatchType::kNotEqual, "job", "api");
  EXPECT_FALSE(ne.Matches("api"));
  // An empty value differs from "api", so a not-equal matcher accepts it.
  EXPECT_TRUE(ne.Matches(""));
  auto re = *LabelMatcher::New(MatchType::kRegexp, "job", "a.i|w.b");
  EXPECT_TRUE(re.Matches("api"));
  EXPECT_TRUE(re.Matches("web"));
  // Anchored at both ends.
  EXPECT_FALSE(re.Matches("xapi"));
  EXPECT_FALSE(re.Matches("apix"));
  auto nre = *LabelMatcher::New(MatchType::kNotRegexp, "job", "a.*");
  EXPECT_FALSE(nre.Matches("abc"));
  // "ba" contains an a but does not start with one, so a.* fails on the whole value and the
  // negation holds.
  EXPECT_TRUE(nre.Matches("ba"));
  EXPECT_TRUE(LabelMatcher::New(MatchType::kRegexp, "x", ".*")->Matches(""));
  EXPECT_FALSE(LabelMatcher::New(MatchType::kRegexp, "x", ".+")->Matches(""));
  // As on the server: `.` does not match a newline.
  EXPECT_FALSE(LabelMatcher::New(MatchType::kRegexp, "x", ".*")->Matches("a\nb"));
  EXPECT_EQ(re.String(), R"(job=~"a.i|w.b")");
  EXPECT_EQ(LabelMatcher::New(MatchType::kNotEqual, "a", "\"\x01")->String(), R"(a!="\"\x01")");
}

// RE2 supplies the expected answer for each pattern and value pair. An empty branch counts: "a||b"
// matches "", "a" and "b".
TEST(MatcherTest, LiteralAlternationsMatchLikeTheRegexp) {
  const char* patterns[] = {"api", "api|web", "a||b", "", "|", "a b|c-d:e/f", "a,b"};
  const char* values[] = {"", "api", "web", "a", "b", "api|web", "a b", "c-d:e/f", "a,b", "ap"};
  for (const char* p : patterns) {
    auto m = *LabelMatcher::New(MatchType::kRegexp, "x", p);
    // The group makes ^ and $ apply to the whole alternation; in ^api|web$ each would bind to one
    // branch only.
    RE2 re(std::string("^(?:") + p + ")$");
    for (const char* v : values) EXPECT_EQ(m.Matches(v), RE2::FullMatch(v, re)) << p << " " << v;
  }
}

// Messages can quote the wrapped pattern: for "(a" the added parenthesis closes the inner group,
// leaving the outer one open.
TEST(MatcherTest, RegexpErrorsInGoWords) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"(a", "error parsing regexp: missing closing ): `^(?:(a)$`"},
      {"a)", "error parsing regexp: unexpected ): `^(?:a))$`"},
      {"[a", "error parsing regexp: missing closing ]: `[a)$`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"\\C", "error parsing regexp: invalid escape sequence: `\\C`"},
      {"(?<n>a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"[[:foo:]]", "error parsing regexp: invalid character class range: `[:foo:]`"},
      {"\xff", "error parsing regexp: invalid UTF-8: `\xff)$`"},
  };
  for (const auto& c : cases) {
    auto m = LabelMatcher::New(MatchType::kNotRegexp, "x", c.pattern);
    ASSERT_FALSE(m.ok()) << c.pattern;
    EXPECT_EQ(m.error().Message(), c.error);
  }
  // The server-only refusals do not misfire on escaped or bracketed forms.
  EXPECT_TRUE(LabelMatcher::New(MatchType::kRegexp, "x", "\\\\C").ok());
  // Inside brackets these are ordinary characters, not the start of a group.
  EXPECT_TRUE(LabelMatcher::New(MatchType::kRegexp, "x", "[(?<]").ok());
  EXPECT_TRUE(LabelMatcher::New(MatchType::kRegexp, "x", "(?P<n>a)").ok());
  // Equality matchers take any value.
  EXPECT_TRUE(LabelMatcher::New(MatchType::kEqual, "x", "(").ok());
}

}  // namespace
}  // namespace tarnix::promql
