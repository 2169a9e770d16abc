/*
 * Checks the conversions between interval text and durations, and the choice and rounding of an
 * interval. Text goes in through ParseIntervalStringToTimeDuration, which also accepts bare digits
 * and angle brackets, or through the stricter ParseDuration. GetIntervalFrom picks one of several
 * sources, RoundInterval maps a duration to a fixed step, and FormatInterval and
 * FormatStandardDuration turn durations back into text. Failures must carry a fixed message and
 * count as downstream errors. The tables hold no shared state, so rows can be added or moved
 * freely.
 */
#include "prometheus/gtime/gtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "config/error_source.h"

namespace tarnix::prometheus::gtime {
namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr Duration kDay = 24h;

TEST(ParseIntervalTest, AcceptedForms) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Enclosing < and > are dropped, on either side alone as well, and bare digits count as seconds.
  // Case matters: 1M is 30 days but +2m is two minutes. Microseconds are accepted with the micro
  // sign, the Greek letter mu (bytes CE BC) and a plain u.
  const Case cases[] = {
      {"<30>", 30s},
      {"30", 30s},
      {"30s", 30s},
      {"<30s>", 30s},
      {"<30", 30s},
      {"30>", 30s},
      {"2d", 2 * kDay},
      {"1w", 7 * kDay},
      {"1M", 30 * kDay},
      {"1y", 365 * kDay},
      {"0", 0s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1.5s", -1500ms},
      {"+2m", 2min},
      {"1µs", 1us},
      {"1\xCE\xBCs", 1us},
      {"5us", 5us},
      {"7ns", 7ns},
      {"0d", 0s},
      {"007s", 7s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m0.5s", 2h + 45min + 500ms},
  };
  for (const Case& c : cases) {
    base::Result<Duration> got = ParseIntervalStringToTimeDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIntervalTest, FailuresAreDownstreamWithTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message tells which path an input took. A whole number before d is read as an integer,
  // hence "not an integer" for d alone, while 1.5d goes to the standard syntax, which has no day
  // unit. 200000w is 33600000 hours, beyond the roughly 2562047 hours that 64-bit nanoseconds can
  // hold.
  const Case cases[] = {
      {"", "invalid interval"},
      {"1.5d", "time: unknown unit \"d\" in duration \"1.5d\""},
      {"d", "parsing \"\": not an integer"},
      {"<>", "parsing \"\": not an integer"},
      {"99999999999999999999", "parsing \"99999999999999999999\": integer out of range"},
      {"99999999999999999999d", "parsing \"99999999999999999999\": integer out of range"},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"-", "time: invalid duration \"-\""},
      {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"1h.m", "time: invalid duration \"1h.m\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"200000w", "time: invalid duration \"200000w\""},
  };
  for (const Case& c : cases) {
    base::Result<Duration> got = ParseIntervalStringToTimeDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
    EXPECT_TRUE(config::IsDownstreamError(got.error())) << c.text;
  }
}

TEST(ParseDurationTest, EmptyInputAndStandardSyntax) {
  base::Result<Duration> empty = ParseDuration("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "empty input");
  EXPECT_TRUE(config::IsDownstreamError(empty.error()));

  // Digits alone are not a duration here (only the interval parser counts them as seconds).
  base::Result<Duration> digits = ParseDuration("30");
  ASSERT_FALSE(digits.ok());
  EXPECT_EQ(digits.error().Message(), "time: missing unit in duration \"30\"");

  // Largest and smallest durations.
  EXPECT_EQ(*ParseDuration("9223372036854775807ns"), Duration::max());
  // The negative side reaches one nanosecond further than the positive, so 9223372036854775808ns
  // is accepted only with a minus sign.
  EXPECT_EQ(*ParseDuration("-9223372036854775808ns"), Duration::min());
  EXPECT_FALSE(ParseDuration("9223372036854775808ns").ok());
}

TEST(GetIntervalFromTest, PrecedenceOfSources) {
  struct Case {
    const char* ds;
    const char* query;
    int64_t ms;
    Duration want;
  };
  // The query interval comes first, then the milliseconds, then ds, then the 15 s default. Zero
  // counts as not set: "10s", "0s", 3000 gives 3 s, and with 0 ms it gives 10 s.
  const Case cases[] = {
      {"", "", 0, 15s},          {"10s", "", 0, 10s},   {"10s", "", 2000, 2s},
      {"10s", "1m", 2000, 1min}, {"10s", "0s", 0, 10s}, {"10s", "0s", 3000, 3s},
      {"", "0s", 0, 15s},        {"<5m>", "", 0, 5min},
  };
  for (const Case& c : cases) {
    base::Result<Duration> got = GetIntervalFrom(c.ds, c.query, c.ms, 15s);
    ASSERT_TRUE(got.ok()) << c.ds << "/" << c.query;
    EXPECT_EQ(*got, c.want) << c.ds << "/" << c.query << "/" << c.ms;
  }
  base::Result<Duration> bad = GetIntervalFrom("", "1.5d", 0, 15s);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(config::IsDownstreamError(bad.error()));
  // Milliseconds at the edge of the duration range, and beyond it.
  const int64_t max_ms = INT64_MAX / 1000000;
  EXPECT_EQ(*GetIntervalFrom("", "", max_ms, 15s), std::chrono::milliseconds(max_ms));
  EXPECT_EQ(*GetIntervalFrom("", "", -max_ms, 15s), std::chrono::milliseconds(-max_ms));
  // Values just past each edge and the extremes are rejected instead of falling back to "10s".
  for (int64_t ms : {max_ms + 1, -max_ms - 1, INT64_MAX, INT64_MIN}) {
    base::Result<Duration> out = GetIntervalFrom("10s", "", ms, 15s);
    ASSERT_FALSE(out.ok()) << ms;
    EXPECT_EQ(out.error().Message(), "interval of " + std::to_string(ms) + " ms is out of range");
    EXPECT_TRUE(config::IsDownstreamError(out.error()));
  }
}

TEST(FormatIntervalTest, LargestWholeUnit) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The remainder is cut off, not rounded: 36h gives 1d and 800 days give 2y. Weeks and months are
  // not used, as 364d shows, and the inputs below a millisecond, zero and negative ones included,
  // give 1ms.
  const Case cases[] = {
      {90s, "1m"},          {36h, "1d"},        {0s, "1ms"},        {-5s, "1ms"},   {999us, "1ms"},
      {1ms, "1ms"},         {1500ms, "1s"},     {999ms, "999ms"},   {59min, "59m"}, {23h, "23h"},
      {364 * kDay, "364d"}, {365 * kDay, "1y"}, {800 * kDay, "2y"}, {20s, "20s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInterval(c.d), c.want) << c.d.count();
}

TEST(RoundIntervalTest, TableBoundsAreInclusive) {
  struct Case {
    Duration d;
    Duration want;
  };
  // An upper bound belongs to the smaller step: 15ms gives 10ms, 16ms gives 20ms. The last switch
  // differs: exactly 730 days already gives 365 days, and one nanosecond less gives 30.
  const Case cases[] = {
      {0ms, 1ms},
      {10ms, 1ms},
      {11ms, 10ms},
      {15ms, 10ms},
      {16ms, 20ms},
      {35ms, 20ms},
      {75ms, 50ms},
      {150ms, 100ms},
      {350ms, 200ms},
      {750ms, 500ms},
      {751ms, 1s},
      {1500ms, 1s},
      {1963ms, 2s},
      {3500ms, 2s},
      {7500ms, 5s},
      {12500ms, 10s},
      {17500ms, 15s},
      {21600ms, 20s},
      {25s, 20s},
      {45s, 30s},
      {90s, 1min},
      {210s, 2min},
      {450s, 5min},
      {750s, 10min},
      {1050s, 15min},
      {25min, 20min},
      {45min, 30min},
      {90min, 1h},
      {150min, 2h},
      {270min, 3h},
      {9h, 6h},
      {24h, 12h},
      {24h + 1ns, 24h},
      {48h, 24h},
      {48h + 1ns, 24h},  // the row up to 7 days also gives 24 h
      {7 * kDay, 24h},
      {7 * kDay + 1ns, 7 * kDay},
      {21 * kDay, 7 * kDay},
      {21 * kDay + 1ns, 30 * kDay},
      {730 * kDay - 1ns, 30 * kDay},
      {730 * kDay, 365 * kDay},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundInterval(c.d), c.want) << c.d.count();
}

TEST(StandardDurationTextTest, Forms) {
  EXPECT_EQ(FormatStandardDuration(0s), "0s");
  EXPECT_EQ(FormatStandardDuration(1500us), "1.5ms");
  // Once hours or minutes are printed, the smaller units follow even when zero.
  EXPECT_EQ(FormatStandardDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatStandardDuration(150s), "2m30s");
  EXPECT_EQ(FormatStandardDuration(60500ms), "1m0.5s");
  EXPECT_EQ(FormatStandardDuration(15s), "15s");
  EXPECT_EQ(FormatStandardDuration(-15s), "-15s");
  EXPECT_EQ(FormatStandardDuration(7us), "7\xC2\xB5s");
}

}  // namespace
}  // namespace tarnix::prometheus::gtime
