/*
 * Turns numbers, strings, durations, times and printf-style arguments into text, mostly by
 * appending to a string that the caller owns. Floats with a negative precision go through
 * ShortestDigits, which yields digits and a decimal exponent, and FmtE or FmtF then places the
 * point. Sprintf and Errorf both end in FormatImpl, which parses a directive, lets FmtArg::Append
 * render the value into a piece, and pads that piece to the width. The error path also collects
 * the %w arguments as causes. Malformed directives and argument mismatches show up as %! markers
 * in the output, not as failures.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarnix::base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 (length 1)
// for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int n;
  int32_t r;
  // The smallest code point that needs this many bytes. A lower result is an overlong form: C0 80
  // decodes to 0, is below 0x80 and is rejected.
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A truncated sequence reports length 1, so the caller escapes one byte and tries again at the
  // next.
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: C2 B5 gives (2 << 6) | 0x35 = 0xB5.
    r = (r << 6) | (cc & 0x3F);
  }
  // UTF-16 surrogates and values above U+10FFFF are not valid in UTF-8, even when the byte pattern
  // fits.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return r;
}

struct Range {
  int32_t lo, hi;
};

// Code points that are not printable: everything but letters, marks, numbers,
// punctuation, symbols and U+0020.
constexpr Range kNonPrint[] = {
#include "base/unicode_nonprint.inc"
};

// Binary search over kNonPrint, whose ranges include both ends and must stay sorted and disjoint.
// Printable ASCII returns before the search.
bool IsPrint(int32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  size_t lo = 0, hi = sizeof(kNonPrint) / sizeof(kNonPrint[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kNonPrint[mid].lo) {
      hi = mid;
    } else if (r > kNonPrint[mid].hi) {
      lo = mid + 1;
    } else {
      return false;
    }
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void AppendUInt(std::string& out, uint64_t v) {
  char buf[24];
  // to_chars writes no terminator, so the length comes from r.ptr. The largest uint64_t has 20
  // digits and fits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the exponent with a sign and at least two digits: 5 gives e+05, -7 gives e-07, 120 gives
// e+120.
void AppendExp(std::string& out, int exp, char e) {
  out += e;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  AppendInt(out, exp);
}

// %e from shortest digits with `prec` digits after the point.
void FmtE(std::string& out, const ShortestDecimal& d, int prec, char e) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (prec > 0) {
    out += '.';
    // Digits after the first. A shorter run is filled with zeros and a longer one is cut without
    // rounding; AppendFloat passes exactly this count, so neither happens there.
    int have = static_cast<int>(d.digits.size()) - 1;
    out.append(d.digits, 1, std::min(have, prec));
    for (int i = have; i < prec; i++) out += '0';
  }
  // exp10 places the point before the first digit, scientific form after it, hence one less:
  // digits 125 with exp10 3 give 1.25e+02.
  int exp = d.digits == "0" ? 0 : d.exp10 - 1;
  AppendExp(out, exp, e);
}

// %f from shortest digits with `prec` digits after the point.
void FmtF(std::string& out, const ShortestDecimal& d, int prec) {
  if (d.negative) out += '-';
  int nd = static_cast<int>(d.digits.size());
  if (d.exp10 > 0) {
    // Digits left of the point, filled with zeros when they run out: digits 15 with exp10 4 give
    // 1500.
    int m = std::min(nd, d.exp10);
    out.append(d.digits, 0, m);
    for (int i = m; i < d.exp10; i++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      // A negative j is a zero between the point and the first digit. Digits 5 with exp10 -2 and
      // prec 3 visit j = -2, -1, 0 and give 0.005.
      int j = d.exp10 + i;
      out += (j < 0 || j >= nd) ? '0' : d.digits[j];
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      // Escapes the raw byte, since there is no code point to print, and moves on by one byte
      // only.
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Copies the original bytes, so a printable multi-byte character stays as it was.
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            // Takes four bits at a time from the top, which keeps leading zeros: 0x200b gives 2,
            // 0, 0, b.
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          }
      }
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Expects a finite value; AppendFloat handles NaN and the infinities before calling. The sign is
// taken first, so negative zero keeps its minus.
ShortestDecimal ShortestDigits(double v, int bits) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    d.exp10 = 1;
    return d;
  }
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // The float overload is needed for the shortest digits that identify a float: 0.1f gives 1,
    // where the double overload would spell out the widened value.
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  }
  // buf holds d[.ddd]e±xx.
  char digits[32];
  size_t nd = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; p++) {
    if (*p != '.') digits[nd++] = *p;
  }
  while (nd > 1 && digits[nd - 1] == '0') nd--;
  // For 1234.5 the buffer holds 1.2345e+03, so the digits are 12345 and exp10 becomes 3 + 1 = 4.
  d.digits.assign(digits, nd);
  int exp = 0;
  if (p < r.ptr) {
    p++;
    // from_chars accepts a minus sign but not a plus, so the plus must be skipped first.
    if (*p == '+') p++;
    std::from_chars(p, r.ptr, exp);
  }
  d.exp10 = exp + 1;
  return d;
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (bits == 32) v = static_cast<float>(v);
  if (prec >= 0) {
    char spec[8];
    // Builds a format such as %.*f, with the precision passed as a separate argument.
    std::snprintf(spec, sizeof spec, "%%.*%c", fmt);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, spec, prec, v);
    // snprintf returns the full length it needed, so a long result (1e308 with 300 decimals) is
    // printed again into a buffer of that size plus the terminator.
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(n + 1, '\0');
      std::snprintf(big.data(), big.size(), spec, prec, v);
      big.resize(n);
      out += big;
    } else {
      out.append(buf, n);
    }
    return;
  }
  ShortestDecimal d = ShortestDigits(v, bits);
  int nd = static_cast<int>(d.digits.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, nd - 1, fmt);
      return;
    case 'f':
    case 'F':
      // nd - exp10 is the number of digits right of the point: 12345 with exp10 4 needs one. Whole
      // numbers can go negative and are clamped to 0.
      FmtF(out, d, std::max(nd - d.exp10, 0));
      return;
    default: {
      int exp = d.exp10 - 1;
      if (d.digits == "0") exp = 0;
      // Exponents from -4 to 5 use plain notation: 100000 stays as it is, while 1000000 becomes
      // 1e+06.
      if (exp < -4 || exp >= 6) {
        FmtE(out, d, nd - 1, fmt == 'G' ? 'E' : 'e');
      } else {
        FmtF(out, d, std::max(nd - d.exp10, 0));
      }
    }
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

namespace {

// The fraction of v / 10^prec as ".123" (trailing zeros dropped, nothing when zero); returns
// v / 10^prec.
uint64_t FmtFrac(std::string& tail, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come out lowest first, so nothing is kept until the first non-zero one, which drops
    // the trailing zeros. For v = 1500000 and prec 6 this leaves 5, the tail gains .5 and 1 is
    // returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail = "." + digits + tail;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps the most negative count well defined; its magnitude does not fit in
  // int64_t.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string tail;
    int prec;
    // Below one second a single unit is used, and prec is its power of ten in nanoseconds:
    // 12500000 takes prec 6 and gives 12.5ms.
    if (u < 1000ULL) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      tail = "\xC2\xB5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = FmtFrac(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    // For 3723.5 seconds this leaves u = 3723 and the tail .5s. The steps below then prepend 3, 2m
    // and 1h, giving 1h2m3.5s. Lower units stay even when zero, as in 1m0s.
    u = FmtFrac(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) return "-" + out;
  return out;
}

namespace {

// Expects a value from 0 to 99; higher digits are dropped.
void Pad2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, const std::tm& tm) {
  int year = tm.tm_year + 1900;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", year);
  out += buf;
  out += '-';
  Pad2(out, tm.tm_mon + 1);
  out += '-';
  Pad2(out, tm.tm_mday);
  out += 'T';
  Pad2(out, tm.tm_hour);
  out += ':';
  Pad2(out, tm.tm_min);
  out += ':';
  Pad2(out, tm.tm_sec);
}

void SplitTime(Time t, time_t* secs, int64_t* nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  int64_t f = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 ns.
  if (f < 0) {
    f += 1000000000;
    s -= 1;
  }
  *secs = static_cast<time_t>(s);
  *nanos = f;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  time_t secs;
  int64_t nanos;
  SplitTime(t, &secs, &nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  AppendDateTime(out, tm);
  if (nanos != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // The check for zero above guarantees a non-zero digit, so trimming stops before the point:
    // .500000000 becomes .5.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4, yoe 369, doy 306 and doe
  // 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatRFC3339(Time t) {
  time_t secs;
  int64_t nanos;
  SplitTime(t, &secs, &nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  AppendDateTime(out, tm);
  out += 'Z';
  return out;
}

std::string FormatLocalMicros(Time t) {
  time_t secs;
  int64_t nanos;
  SplitTime(t, &secs, &nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, tm);
  char buf[32];
  // Microseconds are truncated, not rounded, so the fraction can't carry into the seconds already
  // written.
  std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the division works on the magnitude: -12600 gives -03:30.
    if (off < 0) off = -off;
    Pad2(out, static_cast<int>(off / 3600));
    out += ':';
    Pad2(out, static_cast<int>(off / 60 % 60));
  }
  return out;
}

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// ---- printf ---------------------------------------------------------------------------------

const char* FmtArg::IntTypeName(size_t size) {
  switch (size) {
    case 1:
      return "int8";
    case 2:
      return "int16";
    case 4:
      return "int";
    default:
      return "int64";
  }
}

const char* FmtArg::UintTypeName(size_t size) {
  switch (size) {
    case 1:
      return "uint8";
    case 2:
      return "uint16";
    case 4:
      return "uint32";
    default:
      return "uint64";
  }
}

// Chooses by kind first and by verb second, so a verb with no special case for that kind falls
// back to its usual text. Width is left to FormatImpl.
void FmtArg::Append(std::string& out, char verb, int precision, bool plus, bool sharp) const {
  if (verb == 'T') {
    out += type_;
    return;
  }
  switch (kind_) {
    case Kind::kBool:
      out += i_ ? "true" : "false";
      return;
    case Kind::kInt:
    case Kind::kUint: {
      bool neg = kind_ == Kind::kInt && i_ < 0;
      // The magnitude is kept unsigned so that the lowest int64_t prints correctly; the sign is
      // written separately.
      uint64_t mag = kind_ == Kind::kUint ? u_
                     : neg                ? -static_cast<uint64_t>(i_)
                                          : static_cast<uint64_t>(i_);
      if (verb == 'x' || verb == 'X') {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
        std::string h(buf, r.ptr);
        if (verb == 'X')
          for (char& c : h) c = static_cast<char>(std::toupper(c));
        // The sign goes before the prefix: -255 under %#x gives -0xff.
        if (neg) out += '-';
        if (sharp) out += verb == 'X' ? "0X" : "0x";
        out += h;
      } else if (verb == 'q') {
        std::string one;
        if (mag < 0x80) one += static_cast<char>(mag);
        std::string q = Quote(one);
        out += '\'';
        // Drops the double quotes that Quote added and keeps its escaping, so 10 prints as a
        // newline escape in single quotes.
        out.append(q, 1, q.size() - 2);
        out += '\'';
      } else if (verb == 'f' || verb == 'e' || verb == 'g') {
        // %f and %e default to six decimals, so 5 gives 5.000000, while %g keeps -1 and takes the
        // shortest form.
        AppendFloat(out, neg ? -static_cast<double>(mag) : static_cast<double>(mag), verb,
                    precision < 0 && verb != 'g' ? 6 : precision);
      } else {
        if (neg)
          out += '-';
        else if (plus)
          out += '+';
        AppendUInt(out, mag);
      }
      return;
    }
    case Kind::kFloat: {
      char f = verb;
      int prec = precision;
      if (verb == 'v' || verb == 's' || verb == 'd' || verb == 'q') {
        f = 'g';
      } else if ((verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E') && prec < 0) {
        prec = 6;
      }
      // Infinities are left out because AppendFloat writes their sign itself.
      if (plus && !std::signbit(f_) && !std::isnan(f_) && !std::isinf(f_)) out += '+';
      if (std::isinf(f_) && !plus && f_ > 0 && f != 'g') {
        out += "+Inf";
        return;
      }
      AppendFloat(out, f_, f, prec, bits_);
      return;
    }
    case Kind::kDuration:
      if (verb == 'd') {
        // %d shows the raw nanosecond count instead of the unit text.
        AppendInt(out, i_);
      } else if (verb == 'q') {
        AppendQuoted(out, FormatDuration(Duration(i_)));
      } else {
        out += FormatDuration(Duration(i_));
      }
      return;
    case Kind::kString:
    case Kind::kError:
    case Kind::kStringer:
      if (verb == 'q') {
        AppendQuoted(out, s_);
      } else if (verb == 'x' || verb == 'X') {
        for (unsigned char c : s_) {
          out += verb == 'X' ? static_cast<char>(std::toupper(kHex[c >> 4])) : kHex[c >> 4];
          out += verb == 'X' ? static_cast<char>(std::toupper(kHex[c & 15])) : kHex[c & 15];
        }
      } else if (precision >= 0 && static_cast<size_t>(precision) < s_.size()) {
        out.append(s_, 0, precision);
      } else {
        out += s_;
      }
      return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_.size(); i++) {
        if (i) out += ' ';
        // Verb and flags apply to each element, so %q on a list of a and b gives ["a" "b"].
        list_[i].Append(out, verb, precision, plus, sharp);
      }
      out += ']';
      return;
  }
}

namespace {

// Renders the format and, when `wrapped` is not null, appends the non-empty %w errors to it in
// argument order.
std::string FormatImpl(std::string_view format, const std::vector<FmtArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, minus = false, sharp = false, zero = false, space = false;
    // A leading 0 is taken as a flag before the width is read, so %05d means zero padding with
    // width 5.
    for (;; i++) {
      if (i >= format.size()) break;
      char f = format[i];
      if (f == '+')
        plus = true;
      else if (f == '-')
        minus = true;
      else if (f == '#')
        sharp = true;
      else if (f == '0')
        zero = true;
      else if (f == ' ')
        space = true;
      else
        break;
    }
    int width = -1, precision = -1;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      width = (width < 0 ? 0 : width * 10) + (format[i] - '0');
      i++;
    }
    if (i < format.size() && format[i] == '.') {
      i++;
      // A point without digits means precision 0, not the default.
      precision = 0;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        precision = precision * 10 + (format[i] - '0');
        i++;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Only this directive is marked; the rest of the format is still processed.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string piece;
    if (verb == 'w') {
      if (a.kind() == FmtArg::Kind::kError) {
        // An empty error is not collected, so it can't become a cause that means success.
        if (wrapped && !a.error().ok()) wrapped->push_back(a.error());
        if (a.error().ok()) {
          piece = "%!w(<nil>)";
        } else {
          a.Append(piece, 'v', precision, plus, sharp);
        }
      } else {
        piece = "%!w(";
        a.Append(piece, 'v', precision, plus, sharp);
        piece += ")";
      }
    } else {
      if (space && (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kFloat)) {
        std::string tmp;
        a.Append(tmp, verb, precision, plus, sharp);
        // The space stands in for a missing sign, so 5 gets one and -5 does not.
        piece = (tmp.empty() || tmp[0] == '-' || tmp[0] == '+') ? tmp : " " + tmp;
      } else {
        a.Append(piece, verb, precision, plus, sharp);
      }
    }
    // Width is a minimum counted in bytes; longer text is never cut.
    if (width > 0 && static_cast<int>(piece.size()) < width) {
      size_t pad = width - piece.size();
      if (minus) {
        piece.append(pad, ' ');
      } else if (zero && (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint ||
                          a.kind() == FmtArg::Kind::kFloat)) {
        // Zeros go after the sign: -5 under %04d becomes -005.
        size_t at = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
        piece.insert(at, pad, '0');
      } else {
        piece.insert(0, pad, ' ');
      }
    }
    out += piece;
  }
  // Leftover arguments are listed with type and value: one unused int 5 adds %!(EXTRA int=5).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      args[k].Append(out, 'T', -1, false, false);
      out += '=';
      args[k].Append(out, 'v', -1, false, false);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return FormatImpl(format, args, nullptr);
}

}  // namespace tarnix::base

namespace tarnix::errors {

base::Error ErrorfArgs(std::string_view format, const std::vector<base::FmtArg>& args) {
  std::vector<base::Error> wrapped;
  std::string msg = base::FormatImpl(format, args, &wrapped);
  // Without a collected cause a plain error is enough; otherwise the causes travel in a WrapError,
  // where errors::Is and errors::As can reach them.
  if (wrapped.empty()) return base::Error::New(std::move(msg));
  return base::Error::Make<base::WrapError>(std::move(msg), std::move(wrapped));
}

}  // namespace tarnix::errors
