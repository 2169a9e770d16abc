/*
 * Pins the text formatting to the results Go gives for the same input: quoting, floats, durations,
 * times, Sprintf verbs and header names. Most tests are tables of an input and the exact text
 * wanted, so a changed digit, unit or escape shows up as a failed row.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/http_header.h"

namespace tarnix::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"é", "\"é\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff", R"("\xff")"},
      {"日本", "\"日本\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\xba\xb9\xb9", R"("\U0003ae79")"},       // unassigned
      {"\xe0\xb9\x9f", R"("\u0e5f")"},               // unassigned
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatFloatTest, MatchesGoStrconv) {
  struct Case {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } cases[] = {
      {1, 'g', -1, 64, "1"},
      {0.1, 'g', -1, 64, "0.1"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {1e21, 'g', -1, 64, "1e+21"},
      {-2.5, 'g', -1, 64, "-2.5"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0.1, 'g', -1, 32, "0.1"},
      {1.5, 'f', -1, 64, "1.5"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {1234.5, 'e', -1, 64, "1.2345e+03"},
      {3.14159, 'f', 2, 64, "3.14"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', -1, 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 'g', -1, 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', -1, 64, "-Inf"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
  };
  // A precision of -1 asks for the fewest digits that read back as the same value. With 'g' the
  // exponent form starts at 1e-05 on the small side, and 1234567 has it where 123456 does not.
  // With 32 bits the value counts as a float, so 0.1 does not grow the extra digits of its double
  // form.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt;
  }
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},
      {7us, "7\xC2\xB5s"}, {12500us, "12.5ms"},
      {1500ms, "1.5s"},    {1h + 2min + 3500ms, "1h2m3.5s"},
      {90s, "1m30s"},      {-1min, "-1m0s"},
      {2h, "2h0m0s"},      {100h + 1ns, "100h0m0.000000001s"},
  };
  // Once a larger unit is written the smaller ones follow even when zero, as in "2h0m0s"; below
  // one second a single unit with a fraction is used.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TimeFormatTest, Rfc3339) {
  Time t = FromUnixNanos(1714564800'500000000LL);  // 2024-05-01T12:00:00.5Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T12:00:00Z");
  // One nanosecond before the epoch belongs to the second before it, so the split must round down:
  // second -1 plus 999999999 ns.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
  std::string local = FormatLocalMicros(t);
  // 19 characters of date and time, a dot and 6 digits make 26; the zone adds 1 for "Z" or 6 for
  // an offset like "+02:00".
  EXPECT_EQ(local.size() == 27 || local.size() == 32, true) << local;
  EXPECT_EQ(local[19], '.');
}

TEST(SprintfTest, GoVerbs) {
  EXPECT_EQ(Sprintf("%s=%d %q %v", "a", 42, "x\"y", true), R"(a=42 "x\"y" true)");
  EXPECT_EQ(Sprintf("%v %v %v", 1.5, 1e21, 3.0f), "1.5 1e+21 3");
  EXPECT_EQ(Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(Sprintf("%T %T %T", std::string("x"), 1.0, int64_t{1}), "string float64 int64");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  EXPECT_EQ(Sprintf("100%% %x %05d %-3d|", 255, 42, 7), "100% ff 00042 7  |");
  // 2.25 is exact in binary, so it is a true tie and rounds to the even digit, 2.2; width 6 then
  // puts three spaces before it.
  EXPECT_EQ(Sprintf("%.2f %6.1f", 3.14159, 2.25), "3.14    2.2");
  // Mismatched arguments do not fail: a verb without an argument and an argument without a verb
  // both leave a marker in the text.
  EXPECT_EQ(Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
}

TEST(HeaderTest, Canonical) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ID-TOKEN"), "X-Id-Token");
  EXPECT_EQ(CanonicalHeaderKey("x-orvella-user"), "X-Orvella-User");
  // A space is not allowed in a header name, so the key comes back unchanged instead of being
  // partly capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  EXPECT_TRUE(EqualFoldAscii("Authorization", "authorization"));
}

}  // namespace
}  // namespace tarnix::base
