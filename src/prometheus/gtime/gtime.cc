/*
 * Parses interval texts into durations, chooses which configured interval applies, and formats or
 * rounds durations for display steps. GetIntervalFrom passes the chosen text to
 * ParseIntervalStringToTimeDuration, which handles bare numbers and leaves the rest to
 * ParseDuration; that one handles whole days, weeks, months and years and hands everything else to
 * ParseStandardDuration. The inner helpers return plain errors, and the outer parsers wrap them as
 * downstream errors. Ranges are checked before converting to a signed count of nanoseconds.
 */
#include "prometheus/gtime/gtime.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "config/error_source.h"

namespace tarnix::prometheus::gtime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kDay = hours(24);
constexpr Duration kWeek = 7 * kDay;
// Months and years are fixed lengths of 30 and 365 days, with no regard to the calendar.
constexpr Duration kMonth = 30 * kDay;
constexpr Duration kYear = 365 * kDay;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// strconv.ParseInt(s, 10, 64) for texts of digits only (an optional sign is accepted too).
base::Result<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [&] { return errors::New("parsing " + base::Quote(s) + ": not an integer"); };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !AllDigits(digits)) return syntax();
  uint64_t v = 0;
  // A negative number may have a magnitude one larger, since the signed range reaches down to
  // -2^63.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication so that v never passes the limit. With v =
    // 922337203685477580 and a positive sign, a next digit 7 still fits, but 8 lowers the quotient
    // to 922337203685477579 and fails.
    if (v > (limit - d) / 10) {
      return errors::New("parsing " + base::Quote(s) + ": integer out of range");
    }
    v = v * 10 + d;
  }
  // Negating while still unsigned keeps the magnitude 2^63 valid, which has no positive signed
  // counterpart.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// n * unit, or an error when that leaves the range of a duration.
base::Result<Duration> Multiply(int64_t n, Duration unit, std::string_view orig) {
  // Dividing the limits by the unit avoids overflowing in the check itself; the unit must be
  // positive. For days the quotient is 106751, so "106751d" passes and "106752d" fails.
  if (n > std::numeric_limits<int64_t>::max() / unit.count() ||
      n < std::numeric_limits<int64_t>::min() / unit.count()) {
    return errors::New("time: invalid duration " + base::Quote(orig));
  }
  return Duration(n * unit.count());
}

// The quoting of the standard duration parser's messages: bytes outside printable ASCII as
// \xNN, quotes and backslashes escaped.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Sums number-and-unit pairs, so "1h30m" adds 3600 s and 1800 s. The sign may stand only at the
// front and applies to the whole sum.
base::Result<Duration> ParseStandardDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return errors::New("time: invalid duration " + DurationQuote(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The sum is held as an unsigned magnitude of up to 2^63, one more than a positive duration can
  // hold, so that the most negative duration can be parsed.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once the fraction has no room for more digits, the rest are consumed but ignored: they
        // lose precision and are not an error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or dot, so "1h-30m" has the unit "h-" and fails as
    // unknown.
    if (u == 0) return errors::New("time: missing unit in duration " + DurationQuote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // Besides "us", both UTF-8 spellings of the prefix are accepted: the micro sign U+00B5 and
      // the Greek letter mu U+03BC.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return errors::New("time: unknown unit " + DurationQuote(unit_text) + " in duration " +
                         DurationQuote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, so 5 * (1e9 / 10) adds 500000000 ns to the 1e9 already
      // in v. Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // Only a negative result may use the full 2^63, so this test follows the negative return.
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

base::Result<Duration> ParseDuration(std::string_view text) {
  if (text.empty()) return config::DownstreamErrorf("empty input");
  const char last = text.back();
  // These suffixes work only after a single whole number: "1.5d" and "1d12h" go to the standard
  // parser, which rejects the unit "d". Case matters, as "1M" is 30 days and "1m" is one minute. A
  // lone "d" enters this branch, because AllDigits accepts empty text, and then fails in
  // ParseInt64.
  if ((last == 'd' || last == 'w' || last == 'M' || last == 'y') &&
      AllDigits(text.substr(0, text.size() - 1))) {
    base::Result<int64_t> n = ParseInt64(text.substr(0, text.size() - 1));
    if (!n.ok()) return config::DownstreamErrorf("%w", n.error());
    Duration unit = last == 'd' ? kDay : last == 'w' ? kWeek : last == 'M' ? kMonth : kYear;
    base::Result<Duration> d = Multiply(*n, unit, text);
    if (!d.ok()) return config::DownstreamErrorf("%w", d.error());
    return *d;
  }
  base::Result<Duration> d = ParseStandardDuration(text);
  if (!d.ok()) return config::DownstreamErrorf("%w", d.error());
  return *d;
}

base::Result<Duration> ParseIntervalStringToTimeDuration(std::string_view text) {
  if (text.empty()) return config::DownstreamErrorf("invalid interval");
  std::string_view s = text;
  if (s.front() == '<') s.remove_prefix(1);
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  // A bare number counts as seconds, so "15" and "<15>" both give 15 s. Text that is empty once
  // the brackets are gone also comes here and gets the error from ParseInt64.
  if (AllDigits(s)) {
    base::Result<int64_t> n = ParseInt64(s);
    if (!n.ok()) return config::DownstreamErrorf("%w", n.error());
    base::Result<Duration> d = Multiply(*n, seconds(1), s);
    if (!d.ok()) return config::DownstreamErrorf("%w", d.error());
    return *d;
  }
  return ParseDuration(s);
}

base::Result<Duration> GetIntervalFrom(std::string_view ds_interval,
                                       std::string_view query_interval, int64_t query_interval_ms,
                                       Duration default_interval) {
  // The order of preference is the query's text, its milliseconds, the data source's text, then
  // the default. A query text of "0s" counts as unset, so "0s" with 5000 ms gives 5 s.
  std::string_view text = query_interval == "0s" ? std::string_view() : query_interval;
  if (text.empty()) {
    if (query_interval_ms != 0) {
      // Milliseconds whose nanoseconds do not fit a duration (about 292 years) fail.
      constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
      if (query_interval_ms > kMaxMillis || query_interval_ms < -kMaxMillis) {
        return config::DownstreamErrorf("interval of %d ms is out of range", query_interval_ms);
      }
      return Duration(milliseconds(query_interval_ms));
    }
    text = ds_interval;
  }
  if (text.empty()) return default_interval;
  return ParseIntervalStringToTimeDuration(text);
}

// Keeps only the largest unit that fits and drops the remainder, so 90 minutes becomes "1h" and
// parsing the text back may give a shorter duration. Zero, negative and sub-millisecond durations
// become "1ms".
std::string FormatInterval(Duration d) {
  if (d >= kYear) return std::to_string(d / kYear) + "y";
  if (d >= kDay) return std::to_string(d / kDay) + "d";
  if (d >= hours(1)) return std::to_string(d / hours(1)) + "h";
  if (d >= minutes(1)) return std::to_string(d / minutes(1)) + "m";
  if (d >= seconds(1)) return std::to_string(d / seconds(1)) + "s";
  if (d < milliseconds(1)) return "1ms";
  return std::to_string(d / milliseconds(1)) + "ms";
}

Duration RoundInterval(Duration d) {
  using std::chrono::duration_cast;
  struct Row {
    Duration bound;
    Duration result;
  };
  // Inclusive upper bounds and the step each range maps to.
  static const Row kRows[] = {
      {milliseconds(10), milliseconds(1)},
      {milliseconds(15), milliseconds(10)},
      {milliseconds(35), milliseconds(20)},
      {milliseconds(75), milliseconds(50)},
      {milliseconds(150), milliseconds(100)},
      {milliseconds(350), milliseconds(200)},
      {milliseconds(750), milliseconds(500)},
      {milliseconds(1500), seconds(1)},
      {milliseconds(3500), seconds(2)},
      {milliseconds(7500), seconds(5)},
      {milliseconds(12500), seconds(10)},
      {milliseconds(17500), seconds(15)},
      {seconds(25), seconds(20)},
      {seconds(45), seconds(30)},
      {seconds(90), minutes(1)},
      {seconds(210), minutes(2)},
      {seconds(450), minutes(5)},
      {seconds(750), minutes(10)},
      {seconds(1050), minutes(15)},
      {minutes(25), minutes(20)},
      {minutes(45), minutes(30)},
      {minutes(90), hours(1)},
      {minutes(150), hours(2)},
      {minutes(270), hours(3)},
      {hours(9), hours(6)},
      {hours(24), hours(12)},
      {hours(48), hours(24)},
      {kWeek, hours(24)},
      {3 * kWeek, kWeek},
  };
  // The first bound not below d wins, so the rows must stay in ascending order. A duration of 12 s
  // falls under the 12.5 s bound and gives 10 s, while 13 s gives 15 s.
  for (const Row& row : kRows) {
    if (d <= row.bound) return row.result;
  }
  // Durations above three weeks land here: 22 days gives 30 days, and from 730 days on the result
  // is 365 days.
  if (d < 730 * kDay) return kMonth;
  return kYear;
}

}  // namespace tarnix::prometheus::gtime
