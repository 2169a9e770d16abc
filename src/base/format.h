// Text formatting in the forms the system's messages use: printf verbs (%s %v %d %q
// %T %w %x %f %g %%), %q quoting, shortest round-trip floats, duration texts such as 1h2m3.5s,
// and RFC 3339 times. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tarnix::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Double-quoted text with backslash escapes (\n, \t, \xNN, \uNNNN); printable Unicode stays as it
// is, invalid UTF-8 bytes become \x.. escapes.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// A float as text: fmt is 'f', 'e', 'E', 'g' or 'G'; prec -1 means
// the shortest text that reads back to the same value (of float32 when bits is 32). NaN, +Inf
// and -Inf print as "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits = 64);

// The shortest decimal digits of v (no sign, no dot) and the decimal exponent such that
// v = 0.d1d2d3... * 10^exp10. For v == 0 the digits are "0" and exp10 is 1.
// Used by writers with float rules of their own (JSON, PromQL).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};
ShortestDecimal ShortestDigits(double v, int bits = 64);

// A duration as text: "1h2m3.5s", "12.5ms", "7µs", "0s", "-1m0s".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// 2024-05-01T12:00:00.5Z.
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in UTC without fractional seconds: 2024-05-01T12:00:00Z.
std::string FormatRFC3339(Time t);
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1-12, day 1-31),
// for readers of date texts.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
// Local time with exactly six fractional digits and the zone as Z or +hh:mm:
// 2024-05-01T12:00:00.123456+02:00.
std::string FormatLocalMicros(Time t);

Time Now();
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
inline Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// ---- printf-style formatting ---------------------------------------------------------------

// One formatting argument, type-erased. Built implicitly from the supported argument types.
class FmtArg {
 public:
  enum class Kind { kBool, kInt, kUint, kFloat, kString, kError, kDuration, kStringer, kList };

  FmtArg(bool v) : kind_(Kind::kBool), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_signed_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(IntTypeName(sizeof(T))) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(UintTypeName(sizeof(T))) {}
  FmtArg(char c) : kind_(Kind::kString), s_(1, c), type_("string") {}
  FmtArg(float v) : kind_(Kind::kFloat), f_(v), bits_(32), type_("float32") {}
  FmtArg(double v) : kind_(Kind::kFloat), f_(v), type_("float64") {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : ""), type_("string") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s), type_("string") {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s), type_("string") {}
  FmtArg(const Error& e) : kind_(Kind::kError), s_(e.Message()), err_(e), type_("error") {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<Duration>(d).count()),
        type_("time.Duration") {}
  // Any value with a `std::string String() const` member prints as that text.
  template <class T,
            std::enable_if_t<
                std::is_same_v<decltype(std::declval<const T&>().String()), std::string>, int> = 0>
  FmtArg(const T& v) : kind_(Kind::kStringer), s_(v.String()), type_("stringer") {}
  // Lists print as [a b c].
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::kList), type_("list") {
    for (const auto& x : v) list_.emplace_back(x);
  }

  Kind kind() const { return kind_; }
  const Error& error() const { return err_; }
  // Appends the value under one verb ('v', 's', 'd', 'q', 'T', 'x', 'f', 'g', 'e', ...).
  void Append(std::string& out, char verb, int precision, bool plus, bool sharp) const;

 private:
  static const char* IntTypeName(size_t size);
  static const char* UintTypeName(size_t size);

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string s_;
  Error err_;
  const char* type_ = "";
  std::vector<FmtArg> list_;
};

// Formats with the printf verbs above. Missing arguments print as %!v(MISSING), extra ones are
// appended as %!(EXTRA ...). %w prints the error's message.
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// The natural text form of one value (the %v verb).
template <class T>
std::string ToText(const T& v) {
  return SprintfArgs("%v", {FmtArg(v)});
}

}  // namespace tarnix::base

namespace tarnix::errors {

// An error with the formatted message; every %w argument (an Error) is wrapped and stays
// inspectable through errors::Is/As.
base::Error ErrorfArgs(std::string_view format, const std::vector<base::FmtArg>& args);

template <class... Args>
base::Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, std::vector<base::FmtArg>{base::FmtArg(args)...});
}

}  // namespace tarnix::errors
