#include "data/float_decimal.h"

#include <bit>
#include <cstring>
#include <vector>

namespace tarnix::data::jsontext::detail {

namespace {

// The method is Giulietti's "Schubfach": v = c * 2^q has the rounding interval
// [c - 1/2, c + 1/2] * 2^q (the lower half-width is 1/4 at the powers of two where the spacing
// of doubles shrinks); closed when c is even. With k = floor(log10(width)) the interval scaled
// by 10^-k is between one and ten units wide, so it holds at least one integer and at most one
// multiple of ten. A multiple of ten inside is the unique shortest decimal; otherwise the
// integers next to the scaled value are the candidates, the nearer one wins. The scaling uses
// a 126-bit upper approximation of 10^-k; the products keep a sticky bit ("round to odd"),
// which makes every comparison against the even multiples of the unit exact.

using u128 = unsigned __int128;

constexpr int kMinK = -324;  // FloorLog10Pow2(-1074)
constexpr int kMaxK = 292;   // FloorLog10Pow2(971)
constexpr uint64_t kMask63 = (uint64_t{1} << 63) - 1;

// g = floor(10^-k * 2^-r) + 1 with 2^125 <= 10^-k * 2^-r < 2^126, as g = hi * 2^63 + lo.
struct Pow10Table {
  uint64_t hi[kMaxK - kMinK + 1];
  uint64_t lo[kMaxK - kMinK + 1];
};

// Minimal unsigned big integer, 64-bit limbs, least significant first.
using Big = std::vector<uint64_t>;

void MulSmall(Big& a, uint64_t m) {
  uint64_t carry = 0;
  for (uint64_t& w : a) {
    u128 t = static_cast<u128>(w) * m + carry;
    w = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  if (carry) a.push_back(carry);
}

int BitLen(const Big& a) {
  return static_cast<int>(64 * (a.size() - 1)) + 64 - std::countl_zero(a.back());
}

bool Bit(const Big& a, int i) {
  size_t w = static_cast<size_t>(i) / 64;
  return w < a.size() && ((a[w] >> (i % 64)) & 1);
}

bool GreaterEq(const Big& a, const Big& b) {  // same limb count
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

void Sub(Big& a, const Big& b) {  // a >= b, same limb count
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); i++) {
    u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
}

void ShiftLeft1(Big& a) {
  uint64_t carry = 0;
  for (uint64_t& w : a) {
    uint64_t next = w >> 63;
    w = (w << 1) | carry;
    carry = next;
  }
}

void Store(Pow10Table& t, int k, u128 beta) {
  u128 g = beta + 1;
  t.hi[k - kMinK] = static_cast<uint64_t>(g >> 63);
  t.lo[k - kMinK] = static_cast<uint64_t>(g) & kMask63;
}

[[gnu::noinline, gnu::cold]] Pow10Table MakeTable() {
  Pow10Table t;
  // k <= 0: the leading 126 bits of the integer 10^-k.
  Big n = {1};
  for (int j = 0; j <= -kMinK; j++) {
    if (j) MulSmall(n, 10);
    int len = BitLen(n);
    u128 beta = 0;
    for (int i = 0; i < 126; i++) {
      int bit = len - 1 - i;
      beta = (beta << 1) | (bit >= 0 && Bit(n, bit) ? 1 : 0);
    }
    Store(t, -j, beta);
  }
  // k > 0: floor(2^(125 + len) / 10^k) by binary long division; the first len dividend bits
  // leave the remainder 2^(len - 1), below the divisor.
  Big d = {1};
  for (int k = 1; k <= kMaxK; k++) {
    MulSmall(d, 10);
    int len = BitLen(d);
    Big r(d.size() + 1, 0);
    Big dd = d;
    dd.push_back(0);
    r[static_cast<size_t>(len - 1) / 64] = uint64_t{1} << ((len - 1) % 64);
    u128 beta = 0;
    for (int i = 0; i < 126; i++) {
      ShiftLeft1(r);
      beta <<= 1;
      if (GreaterEq(r, dd)) {
        Sub(r, dd);
        beta |= 1;
      }
    }
    Store(t, k, beta);
  }
  return t;
}

const Pow10Table& Table() {
  static const Pow10Table table = MakeTable();
  return table;
}

// floor(g * cp / 2^127), with its lowest bit set when the discarded part is not zero.
inline uint64_t RoundToOdd(uint64_t g_hi, uint64_t g_lo, uint64_t cp) {
  uint64_t x_hi = static_cast<uint64_t>((static_cast<u128>(g_lo) * cp) >> 64);
  u128 y = static_cast<u128>(g_hi) * cp;
  uint64_t y_hi = static_cast<uint64_t>(y >> 64);
  uint64_t z = (static_cast<uint64_t>(y) >> 1) + x_hi;
  return (y_hi + (z >> 63)) | (((z & kMask63) + kMask63) >> 63);
}

}  // namespace

Decimal64 ShortestDecimal(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t c;
  int q;
  bool narrow_below = false;  // a power of two whose lower neighbour is closer
  if (biased != 0) {
    c = fraction | (uint64_t{1} << 52);
    q = biased - 1075;
    narrow_below = fraction == 0 && biased > 1;
  } else {
    c = fraction;
    q = -1074;
  }
  int k = narrow_below ? FloorLog10ThreeQuartersPow2(q) : FloorLog10Pow2(q);
  int h = q + FloorLog2Pow10(-k) + 2;  // 2..5: the scaled values keep two fraction bits
  const Pow10Table& t = Table();
  uint64_t g_hi = t.hi[k - kMinK], g_lo = t.lo[k - kMinK];

  // In units of 2^q / 4: the value and the interval bounds, scaled by 10^-k.
  uint64_t cb = c << 2;
  uint64_t vb = RoundToOdd(g_hi, g_lo, cb << h);
  uint64_t vb_lo = RoundToOdd(g_hi, g_lo, (cb - (narrow_below ? 1 : 2)) << h);
  uint64_t vb_hi = RoundToOdd(g_hi, g_lo, (cb + 2) << h);
  uint64_t open = c & 1;  // an odd c's bounds round to the even neighbours
  uint64_t lower = vb_lo + open, upper = vb_hi - open;

  // Which case applies depends on the digits of random data, so both are worked out and one is
  // selected without branches.
  uint64_t s = vb >> 2;
  uint64_t s10 = s / 10 * 10;
  bool s10_in = lower <= s10 << 2;
  bool t10_in = (s10 + 10) << 2 <= upper;
  uint64_t by_ten = s10_in ? s10 : s10 + 10;
  bool s_in = lower <= s << 2;
  bool t_in = (s + 1) << 2 <= upper;
  // When both s and s + 1 lie inside: the nearer, or the even one at the midpoint (vb is
  // exact there).
  uint64_t mid = (s << 2) + 2;
  bool s_nearer = (vb < mid) | ((vb == mid) & ((s & 1) == 0));
  bool take_s = s_in & (!t_in | s_nearer);
  uint64_t pick_ten = 0 - static_cast<uint64_t>(s10_in != t10_in);  // all ones or zero
  return {(by_ten & pick_ten) | ((s + !take_s) & ~pick_ten), k};
}

}  // namespace tarnix::data::jsontext::detail
