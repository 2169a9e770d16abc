// The shortest decimal of a binary64 value: the fewest significant digits that read back to
// the same double (round to nearest, ties to even), and among several such decimals the one
// nearest to the value, ties to an even last digit. This is the choice std::to_chars makes for
// its shortest forms. Pure functions; the table of powers of ten they use is built once on
// first use (thread-safe).
#pragma once

#include <cstdint>

namespace tarnix::data::jsontext::detail {

// |v| = digits * 10^exponent. digits < 10^17 and may end in zeros (which are not significant).
struct Decimal64 {
  uint64_t digits;
  int exponent;
};

// For finite nonzero v; the sign is ignored.
Decimal64 ShortestDecimal(double v);

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)) for |e| <= 1700, exposed for
// the tests.
constexpr int FloorLog10Pow2(int e) {
  return static_cast<int>((static_cast<int64_t>(e) * 661971961083LL) >> 41);
}
constexpr int FloorLog10ThreeQuartersPow2(int e) {
  return static_cast<int>((static_cast<int64_t>(e) * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int FloorLog2Pow10(int e) {
  return static_cast<int>((static_cast<int64_t>(e) * 913124641741LL) >> 38);
}

}  // namespace tarnix::data::jsontext::detail
