// Exact fast decoding of short decimal texts such as 1435781451.781 or -0.25: when the digits
// form an integer of at most 2^53 scaled by at most 22 decimal places, one division of two
// exactly held doubles gives the correctly rounded value. Other texts are left to the general
// parser. Pure functions, thread-safe. Internal to the converter.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnix::prometheus::converter::internal {

// The powers of ten that a double holds exactly.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr uint64_t kMaxExactMantissa = uint64_t{1} << 53;

// Whether the 8 bytes at p are all ASCII digits.
inline bool EightDigits(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
          0x3333333333333333);
}

// The value of the 8 digits at p (checked by EightDigits), combined in parallel.
inline uint64_t ParseEightDigits(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian: the first digit is the lowest byte
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * 0x000F424000000064) +
       (((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >>
      32;
  return v;
}

// Appends the run of digits at p to m (m * 10^n + digits, wrapping past 2^64: callers bound the
// count); returns the end of the run.
inline const char* ScanDigits(const char* p, const char* end, uint64_t& m) {
  while (end - p >= 8 && EightDigits(p)) {
    m = m * 100000000 + ParseEightDigits(p);
    p += 8;
  }
  while (p < end && static_cast<unsigned>(*p - '0') < 10) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    p++;
  }
  return p;
}

// [-+]?digits(.digits)? with at most 19 significant digits; true and the value in `out` when
// decoded, false when the text is of another form (not necessarily an invalid one).
inline bool ParseShortDecimal(std::string_view s, double& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    p++;
  }
  uint64_t m = 0;
  int digits = 0;
  const char* int_start = p;
  p = ScanDigits(p, end, m);
  digits = static_cast<int>(p - int_start);
  if (p == int_start) return false;
  int frac = 0;
  if (p < end && *p == '.') {
    p++;
    const char* frac_start = p;
    p = ScanDigits(p, end, m);
    frac = static_cast<int>(p - frac_start);
    digits += frac;
    if (frac == 0) return false;
  }
  if (p != end || digits > 19 || m > kMaxExactMantissa || frac > 22) return false;
  double v = static_cast<double>(m) / kExactPow10[frac];
  out = negative ? -v : v;
  return true;
}

}  // namespace tarnix::prometheus::converter::internal
