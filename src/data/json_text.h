// Low-level JSON text writing shared by the frame encoders: strings, the float text forms,
// integers, and generic JSON values. Pure functions appending to a caller's string;
// thread-safe.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tarnix::data::jsontext {

// A JSON string literal. '"', '\\' and control characters are escaped, as are '<', '>', '&'
// and U+2028/U+2029; invalid UTF-8 bytes become U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Float text forms. All use the shortest decimal that reads back to the same value (of float32
// when bits is 32) and expect a finite value.
enum class FloatStyle {
  // Frame data: plain for 0 and 1e-6 <= |v| < 1e21, else exponent with at least two digits
  // (1e-07, 1.5e+21).
  kFrameData,
  // Metadata records: as kFrameData, but a negative exponent drops its leading zero (1e-7).
  kRecord,
  // ConfFloat64: plain when the decimal exponent is in [-4, 5] (100, 123456, 1.234567e+06,
  // 1e-05).
  kConf,
};
void AppendFloat(std::string& out, double v, int bits, FloatStyle style);
// The same into a buffer of at least kMaxFloatText bytes; returns the end of the text.
inline constexpr size_t kMaxFloatText = 48;
inline char* WriteFloat(char* p, double v, int bits, FloatStyle style);

// The same text made from std::to_chars' scientific digits alone, without the shortcuts that
// WriteFloat takes for whole numbers and short decimals. Tests compare the two.
char* WriteFloatReference(char* p, double v, int bits, FloatStyle style);

// Decimal integers into a buffer of at least 20 (unsigned) or 21 (signed) bytes; return the end.
inline char* WriteUint(char* p, uint64_t v);
inline char* WriteInt(char* p, int64_t v);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// A JSON value as compact text, object keys in ascending order. Fails for NaN and infinite
// numbers ("json: unsupported value: NaN").
base::Error AppendValue(std::string& out, const base::JSON& v);

// The JSON text of a finite float64 in record style (what a metadata value shows).
std::string FloatText(double v);

// ---- inline writers (the per-element hot paths of the frame encoders) ------------------------

namespace detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void Pair(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Exactly four digits of v < 1e4.
inline void Write4(char* p, uint32_t v) {
  Pair(p, v / 100);
  Pair(p + 2, v % 100);
}

// The eight digits of v < 1e8 as ASCII bytes, first digit in the lowest byte: the halves,
// quarters and digits are split in parallel in the lanes of one 64-bit word. Always inlined:
// as a call it costs more than its dozen instructions.
[[gnu::always_inline]] inline uint64_t Digits8(uint32_t v) {
  uint64_t x = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);  // two 32-bit lanes
  uint64_t h = ((x * 10486) >> 20) & 0x0000007F0000007FULL;             // lane / 100
  x = h | ((x - h * 100) << 16);                                        // four 16-bit lanes
  uint64_t t = ((x * 103) >> 10) & 0x000F000F000F000FULL;               // lane / 10
  x = t | ((x - t * 10) << 8);                                          // eight bytes
  return x | 0x3030303030303030ULL;
}

// Exactly eight digits of v < 1e8.
inline void Write8(char* p, uint32_t v) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t d = Digits8(v);
  std::memcpy(p, &d, 8);
}

// The digits of v < 1e8 without leading zeros.
inline char* WriteSmall(char* p, uint32_t v) {
  auto head = [&](uint32_t h) {  // h < 100
    if (h < 10) {
      *p++ = static_cast<char>('0' + h);
    } else {
      Pair(p, h);
      p += 2;
    }
  };
  if (v < 100) {
    head(v);
  } else if (v < 10000) {
    head(v / 100);
    Pair(p, v % 100);
    p += 2;
  } else if (v < 1000000) {
    head(v / 10000);
    Write4(p, v % 10000);
    p += 4;
  } else {
    head(v / 1000000);
    uint32_t b = v % 1000000;
    Pair(p, b / 10000);
    Write4(p + 2, b % 10000);
    p += 6;
  }
  return p;
}

// Shortest text of a finite float that is not a whole number below the integer bound and not
// a short decimal (std::to_chars).
char* WriteFloatShortest(char* p, double v, int bits, FloatStyle style);

// Plain decimals with at most eight fractional digits (the common case for measured values),
// for 1e-6 <= |v| < 2^26. Returns nullptr when v has no such text.
//
// Why the text is the shortest round-trip text: below 2^26 a double's rounding interval is
// narrower than 1e-8, so it holds at most one multiple of 1e-8. The check m / 1e8 == |v| (one
// correctly rounded division) proves that m * 1e-8 lies in the interval. Any decimal with no
// more significant digits than m * 1e-8 that also lies in the interval is a multiple of 1e-8
// as well, hence the same number; so m * 1e-8 without trailing zeros is the shortest, and
// the only one of its length.
inline char* WriteShortDecimal(char* p, double v) {
  double a = v < 0 ? -v : v;
  if (!(a >= 1e-6 && a < 67108864.0)) return nullptr;
  // Signed conversions are single instructions; the product is below 2^53 here.
  int64_t m = static_cast<int64_t>(a * 1e8 + 0.5);
  if (static_cast<double>(m) / 1e8 != a) return nullptr;
  uint32_t int_part = static_cast<uint32_t>(static_cast<uint64_t>(m) / 100000000);
  uint32_t frac = static_cast<uint32_t>(static_cast<uint64_t>(m) % 100000000);
  if (v < 0) *p++ = '-';
  p = WriteSmall(p, int_part);
  if (frac == 0) return p;
  // All eight digits; the trailing zeros (zero bytes after the XOR, the last digit in the
  // highest byte) are left behind the end.
  uint64_t d = Digits8(frac);
  *p = '.';
  std::memcpy(p + 1, &d, 8);
  return p + 9 - std::countl_zero(d ^ 0x3030303030303030ULL) / 8;
}

}  // namespace detail

inline char* WriteUint(char* p, uint64_t v) {
  if (v < 100000000) return detail::WriteSmall(p, static_cast<uint32_t>(v));
  if (v < 10000000000000000ULL) {
    p = detail::WriteSmall(p, static_cast<uint32_t>(v / 100000000));
    detail::Write8(p, static_cast<uint32_t>(v % 100000000));
    return p + 8;
  }
  p = detail::WriteSmall(p, static_cast<uint32_t>(v / 10000000000000000ULL));
  detail::Write8(p, static_cast<uint32_t>((v / 100000000) % 100000000));
  detail::Write8(p + 8, static_cast<uint32_t>(v % 100000000));
  return p + 16;
}

inline char* WriteInt(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return WriteUint(p, ~static_cast<uint64_t>(v) + 1);
  }
  return WriteUint(p, static_cast<uint64_t>(v));
}

inline char* WriteFloat(char* p, double v, int bits, FloatStyle style) {
  if (bits == 32) v = static_cast<float>(v);
  double a = v < 0 ? -v : v;
  // Whole numbers below 1e15 (2^24 for float32) print as their integer digits in every style
  // that chooses plain notation for them: no shorter decimal lies within half a unit of them.
  if (a < (bits == 32 ? 16777216.0 : 1e15) && (style != FloatStyle::kConf || a < 1e6)) {
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) {
      if (i == 0) {
        if (std::signbit(v)) *p++ = '-';
        *p++ = '0';
        return p;
      }
      return WriteInt(p, i);
    }
  }
  if (bits == 64 && style != FloatStyle::kConf) {
    if (char* e = detail::WriteShortDecimal(p, v)) return e;
  }
  return detail::WriteFloatShortest(p, v, bits, style);
}

}  // namespace tarnix::data::jsontext
