/*
 * Turns a duration text into nanoseconds in one of two ways. A whole number with a single unit d,
 * w, M or y goes through exact integer arithmetic; everything else goes to a loop that sums number
 * and unit pairs in long double and rounds once at the end. The two do not mix: "1d12h" and "-2d"
 * land in the loop, which does not know d.
 */
#include "aws/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tarnix::aws {
namespace {

base::Error Invalid(std::string_view text) {
  return base::Error::New("time: invalid duration " + base::Quote(text));
}

// True for empty text, so a bare "d" enters the whole-number branch and is refused there.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<base::Duration> ParsePolicyDuration(std::string_view text) {
  if (text.empty()) return base::Error::New("empty input");
  char last = text.back();
  std::string_view num = text.substr(0, text.size() - 1);
  if ((last == 'd' || last == 'w' || last == 'M' || last == 'y') && AllDigits(num)) {
    // At most 18 digits always fit in int64_t, so stoll cannot throw.
    if (num.empty() || num.size() > 18) {
      return base::Error::New("strconv.ParseInt: parsing " + base::Quote(num) + ": invalid syntax");
    }
    int64_t n = std::stoll(std::string(num));
    int64_t hours = last == 'd' ? 24 : last == 'w' ? 24 * 7 : last == 'M' ? 24 * 30 : 24 * 365;
    constexpr int64_t kHourNs = 3600LL * 1000000000LL;
    // Dividing the limit avoids overflow in the product: for days the largest accepted n is
    // 106751.
    if (n > std::numeric_limits<int64_t>::max() / (hours * kHourNs)) return Invalid(text);
    return base::Duration(n * hours * kHourNs);
  }
  // Standard syntax.
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0".
  if (s == "0") return base::Duration(0);
  if (s.empty()) return Invalid(text);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return Invalid(text);
    // The unit runs to the next digit or dot, so "1h30m" is read as 1 h, then 30 m, giving 5400 s.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else if (unit.empty()) {
      return base::Error::New("time: missing unit in duration " + base::Quote(text));
    } else {
      return base::Error::New("time: unknown unit " + base::Quote(unit) + " in duration " +
                              base::Quote(text));
    }
    total += v * mult;
    // Tested after each term, before the conversion to int64_t. The sign is applied last, so both
    // directions share one limit.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return Invalid(text);
    }
    s.remove_prefix(u);
  }
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return base::Duration(neg ? -ns : ns);
}

}  // namespace tarnix::aws
