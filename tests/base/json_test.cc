/*
 * Checks that JSON is written the way Go's encoder writes it and that the parser reports Go's
 * messages. It also checks that the parser refuses text nested deeper than kMaxJsonDepth. Small
 * helpers build the deep inputs, and whatever the parser accepts is copied and compared to show
 * that recursive walks over it work.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

TEST(JSONTest, WritesGoCompatibleText) {
  JSON v = {{"b", 1}, {"a", "<x&y>"}, {"c", {1.5, 1e21, 1e-7, 0.000001, 100.0}}};
  // Keys come out sorted, whatever order they were given in. Numbers use the exponent form from
  // 1e21 upwards and below 0.000001, so 0.000001 itself stays plain, and 100.0 loses its fraction.
  EXPECT_EQ(WriteJSON(v),
            R"({"a":"\u003cx\u0026y\u003e","b":1,"c":[1.5,1e+21,1e-7,0.000001,100]})");
  // U+2028 is escaped although it is valid UTF-8, and the stray byte 0xff is replaced by U+FFFD.
  EXPECT_EQ(WriteJSON(JSON("\xe2\x80\xa8\n\x01\xff")), R"("\u2028\n\u0001\ufffd")");
  EXPECT_EQ(WriteJSON(JSON("<"), {.escape_html = false}), R"("<")");
  std::string f32;
  AppendJSONFloat(f32, 0.1f, 32);
  EXPECT_EQ(f32, "0.1");
}

// Wraps inner in the given number of open and close pairs: Nested(2, "[", "]") gives "[[1]]".
std::string Nested(int levels, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string s;
  s.reserve(levels * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Nesting is limited where every document is parsed, so that no later recursive walk (a copy,
// a comparison, a writer) can run out of stack. Brackets inside strings do not count.
TEST(JSONTest, NestingIsLimited) {
  const std::string refused = "JSON nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The mixed case halves the count because each of its units opens two levels. The string case
  // holds an escaped quote, which must not end the string and expose the braces after it.
  std::vector<Case> cases = {
      {"arrays at the limit", Nested(kMaxJsonDepth, "[", "]"), true},
      {"objects at the limit", Nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {"mixed at the limit", Nested(kMaxJsonDepth / 2, "[{\"k\":", "}]"), true},
      {"arrays one past the limit", Nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects one past the limit", Nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {"200000 arrays", Nested(200000, "[", "]"), false},
      {"truncated deep text", std::string(1000000, '['), false},
      {"brackets in strings",
       "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
  };
  // 100000 small arrays side by side are only two levels deep, so this fails if closing brackets
  // are not counted back down.
  std::string wide = "[[1]";
  for (int i = 1; i < 100000; ++i) wide += ",[1]";
  cases.push_back({"wide, not deep", wide + "]", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JSON> r = ParseJSON(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("parsed") : r.error().Message());
    if (!c.ok) {
      // The truncated text must give this message too: the depth limit is hit long before its
      // missing end matters.
      EXPECT_EQ(r.error().Message(), refused);
    } else {
      JSON copy = *r;  // a recursive copy of what the parser accepted holds
      EXPECT_EQ(copy, *r);
    }
  }
  // Syntax errors of shallow texts keep their own messages.
  EXPECT_EQ(ParseJSON("[[1]").error().Message(), "unexpected end of JSON input");
}

TEST(JSONTest, ParseErrors) {
  EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})").ok());
  EXPECT_EQ(ParseJSON("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("x").error().Message(),
            "invalid character 'x' looking for beginning of value");
  EXPECT_STREQ(JSONTypeName(JSON::object()), "map[string]interface {}");
  EXPECT_STREQ(JSONTypeName(JSON(3)), "float64");
}

}  // namespace
}  // namespace tarnix::base
