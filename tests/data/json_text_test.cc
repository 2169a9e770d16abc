// The shortcuts of the JSON number writers (whole numbers, short decimals, std::to_chars'
// fixed form) against the text built from std::to_chars' scientific digits alone, and the
// frame encoder's column loops against a plain element-by-element writer on random frames.
#include "data/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/float_decimal.h"
#include "data/frame_json.h"

namespace tarnix::data {
namespace {

using jsontext::FloatStyle;

// TARNIX_FLOAT_TEST_SCALE multiplies the number of random values (for long manual runs).
size_t Scaled(size_t n) {
  // atoi yields 0 for text that is not a number, and the lower bound of 1 turns that and negative
  // settings into the normal run. A setting of 10 raises 200000 values to 2000000.
  const char* s = std::getenv("TARNIX_FLOAT_TEST_SCALE");
  return s ? n * static_cast<size_t>(std::max(1, std::atoi(s))) : n;
}

// Values where the shortcuts start or stop applying, their neighbours and their negatives.
std::vector<double> EdgeValues() {
  // Besides the bounds of plain notation, the list holds limits of exact whole numbers: 16777216
  // is 2^24, beyond which a float skips integers, and 9007199254740992 is 2^53, the same limit for
  // a double.
  std::vector<double> base = {0,
                              1,
                              0.1,
                              0.5,
                              1e-6,
                              1e-7,
                              1e6,
                              1e15,
                              1e16,
                              1e21,
                              1e22,
                              16777216.0,
                              67108864.0,
                              9007199254740992.0,
                              4503599627370496.0,
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min()};
  for (int e = -30; e <= 30; e++) base.push_back(std::pow(10.0, e));
  for (int e = -60; e <= 80; e++) base.push_back(std::ldexp(1.0, e));
  std::vector<double> out;
  for (double b : base) {
    double lo = b, hi = b;
    // The bases are zero or positive, so stepping towards 0 gives the lower neighbours. From 0 the
    // lower walk stays at 0, and above the largest double the upper walk reaches infinity, so
    // callers have to filter non-finite values.
    for (int k = 0; k < 40; k++) {
      out.push_back(lo);
      out.push_back(hi);
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, INFINITY);
    }
    // Short decimals right below and above the bound.
    for (int k = 1; k < 200; k++) {
      out.push_back(b + k * 1e-8);
      out.push_back(b - k * 0.25);
      out.push_back(b + k * 0.001);
    }
  }
  // The size is taken before the loop because the loop appends to the same vector and would
  // otherwise chase its own end.
  size_t n = out.size();
  for (size_t i = 0; i < n; i++) out.push_back(-out[i]);
  return out;
}

// A decimal with few digits read by strtod: what measured values usually are.
double ShortDecimal(std::mt19937_64& rng) {
  char buf[64];
  // Up to 16 digits before the point and up to 9 after it; a count of 0 also avoids a modulus of
  // 1.
  int int_digits = static_cast<int>(rng() % 17);
  int frac_digits = static_cast<int>(rng() % 10);
  uint64_t ip = int_digits == 0 ? 0 : rng() % static_cast<uint64_t>(std::pow(10.0, int_digits));
  uint64_t fp = frac_digits == 0 ? 0 : rng() % static_cast<uint64_t>(std::pow(10.0, frac_digits));
  // Zero padding to frac_digits keeps the leading zeros of the fraction: 3 digits and fp = 7 give
  // .007, not .7.
  std::snprintf(buf, sizeof buf, "%s%llu.%0*llu", rng() % 2 ? "-" : "",
                static_cast<unsigned long long>(ip), frac_digits,
                static_cast<unsigned long long>(fp));
  return std::strtod(buf, nullptr);
}

// A uniformly random finite bit pattern.
double RandomBits(std::mt19937_64& rng) {
  // Infinities and NaNs are drawn again. They take up one exponent pattern out of 2048, so a
  // second draw is rare.
  for (;;) {
    uint64_t u = rng();
    double d;
    std::memcpy(&d, &u, sizeof d);
    if (std::isfinite(d)) return d;
  }
}

// A random double of a magnitude where frame data usually lives (1e-9 .. 1e17).
double RandomMagnitude(std::mt19937_64& rng) {
  // The exponent is drawn uniformly, not the value itself. Otherwise nearly all results would lie
  // close to 1e17 and small magnitudes would hardly be tested.
  std::uniform_real_distribution<double> exp(-9, 17);
  std::uniform_real_distribution<double> mant(1, 10);
  double v = mant(rng) * std::pow(10.0, std::floor(exp(rng)));
  return rng() % 2 ? -v : v;
}

// Compares the two writers on v in every style and both widths; returns a failure text.
std::string Compare(double v) {
  static const FloatStyle kStyles[] = {FloatStyle::kFrameData, FloatStyle::kRecord,
                                       FloatStyle::kConf};
  for (int bits : {64, 32}) {
    // A finite double such as 1e300 becomes infinite as a float, and there is no number text to
    // compare for it.
    if (bits == 32 && !std::isfinite(static_cast<float>(v))) continue;
    for (FloatStyle style : kStyles) {
      char got[jsontext::kMaxFloatText], want[jsontext::kMaxFloatText];
      std::string g(got, jsontext::WriteFloat(got, v, bits, style));
      std::string w(want, jsontext::WriteFloatReference(want, v, bits, style));
      if (g != w) {
        char in[40];
        std::snprintf(in, sizeof in, "%.17g", v);
        return std::string(in) + " bits " + std::to_string(bits) + " style " +
               std::to_string(static_cast<int>(style)) + ": got " + g + ", want " + w;
      }
    }
  }
  // The reference itself reads back to the value.
  char text[jsontext::kMaxFloatText];
  *jsontext::WriteFloatReference(text, v, 64, FloatStyle::kFrameData) = 0;
  // The two writers agreeing would not reveal a mistake they share, so strtod gives an independent
  // check. It needs the terminator stored at the returned end pointer. The check uses the 64-bit
  // text, since 32-bit digits identify the nearest float and need not read back to v.
  if (std::strtod(text, nullptr) != v) return std::string("no round trip: ") + text;
  return "";
}

TEST(JSONTextTest, FloatShortcutsMatchReference) {
  size_t failures = 0;
  auto check = [&](double v) {
    if (!std::isfinite(v)) return;
    std::string err = Compare(v);
    // The counter goes up for each mismatch but only the first ten are printed, so a broken writer
    // does not flood the log and the final check still shows the full number.
    if (!err.empty() && failures++ < 10) ADD_FAILURE() << err;
  };
  for (double v : EdgeValues()) check(v);
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240601);
  for (size_t i = 0; i < Scaled(200000); i++) {
    check(ShortDecimal(rng));
    check(RandomBits(rng));
    check(RandomMagnitude(rng));
    // Shifting a signed random integer right by 0 to 63 bits gives whole numbers of widely varying
    // length and both signs, which uniform bit patterns would rarely produce.
    check(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)));
  }
  EXPECT_EQ(failures, 0u);
}

// The significant digits and decimal exponent of std::to_chars' shortest scientific form.
std::pair<std::string, int> ToCharsDigits(double v) {
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  *end = 0;
  // 123.456 is written as 1.23456e+02, which splits into the digits 123456 and the exponent 2. The
  // zero stored at end stops atoi after the exponent.
  char* e = std::find(buf, end, 'e');
  std::string digits;
  for (char* p = buf; p < e; p++) {
    if (*p != '.') digits += *p;
  }
  return {digits, std::atoi(e + 1)};
}

// Brings ShortestDecimal's result into the form ToCharsDigits returns. Negative values are passed
// unchanged while the other side takes fabs, so the digits have to come back without a sign.
std::pair<std::string, int> OurDigits(double v) {
  jsontext::detail::Decimal64 d = jsontext::detail::ShortestDecimal(v);
  std::string digits = std::to_string(d.digits);
  // Converts the exponent of the last digit into that of the first. Digits 1230 with exponent -1
  // stand for 123, and -1 + 4 - 1 gives 2. This has to happen before trailing zeros are stripped,
  // because it depends on the full digit count.
  int exp = d.exponent + static_cast<int>(digits.size()) - 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp};
}

TEST(JSONTextTest, FloorLogsAreExact) {
  // For e = 10 the three results are 3 (1024), 2 (768) and 33 (10^10 lies between 2^33 and 2^34).
  // Negative e matters because the result is a floor, not a truncation: log10 of 2^-1 is about
  // -0.3 and must give -1.
  for (int e = -1700; e <= 1700; e++) {
    long double l2 = static_cast<long double>(e) * std::log10(2.0L);
    ASSERT_EQ(jsontext::detail::FloorLog10Pow2(e), static_cast<int>(std::floor(l2))) << e;
    ASSERT_EQ(jsontext::detail::FloorLog10ThreeQuartersPow2(e),
              static_cast<int>(std::floor(l2 + std::log10(0.75L))))
        << e;
    ASSERT_EQ(jsontext::detail::FloorLog2Pow10(e),
              static_cast<int>(std::floor(static_cast<long double>(e) * std::log2(10.0L))))
        << e;
  }
}

// Every binade's ends, powers of ten, the subnormals with few bits, the plain/exponent bounds
// of the frame text, and a few million random bit patterns (more with
// TARNIX_FLOAT_TEST_SCALE).
TEST(JSONTextTest, ShortestDecimalMatchesToChars) {
  std::vector<double> values = EdgeValues();
  // Runs from the smallest subnormal to the largest power of two a double holds. Among normal
  // values the gap below a power of two is half the gap above it, so the range of decimals that
  // read back to it is lopsided and shortest-digit code needs special care there.
  for (int e = -1074; e <= 1023; e++) {
    double p = std::ldexp(1.0, e);
    double lo = p, hi = p;
    for (int k = 0; k < 4; k++) {
      values.push_back(lo);
      values.push_back(hi);
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, INFINITY);
    }
  }
  // 1e-323 is the smallest power of ten that does not round to zero, and 1e308 is the largest
  // finite one. Parsing the text gives the nearest double, which std::pow does not promise.
  for (int e = -323; e <= 308; e++) {
    double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(p);
    values.push_back(std::nextafter(p, INFINITY));
  }
  // Small bit patterns are the smallest subnormals. 1 << 52 is the pattern of the smallest normal
  // double, so the other two lines approach that border from below and from above.
  for (uint64_t c = 1; c < 4096; c++) {
    values.push_back(std::bit_cast<double>(c));
    values.push_back(std::bit_cast<double>((uint64_t{1} << 52) - c));
    values.push_back(std::bit_cast<double>((uint64_t{1} << 52) + c));
  }
  values.push_back(std::numeric_limits<double>::max());
  size_t failures = 0;
  auto check = [&](double v) {
    // The neighbour walks produce both exclusions: one step below the smallest subnormal is 0, and
    // one step above the largest double is infinity.
    if (!std::isfinite(v) || v == 0) return;
    auto want = ToCharsDigits(v);
    auto got = OurDigits(v);
    if (got != want && failures++ < 10) {
      ADD_FAILURE() << std::hexfloat << v << std::defaultfloat << ": got " << got.first << "e"
                    << got.second << ", want " << want.first << "e" << want.second;
    }
  };
  for (double v : values) check(v);
  std::mt19937_64 rng(977);
  for (size_t i = 0; i < Scaled(3000000); i++) check(RandomBits(rng));
  EXPECT_EQ(failures, 0u);
}

TEST(JSONTextTest, IntegersMatchToString) {
  std::vector<uint64_t> values = {0, UINT64_MAX, static_cast<uint64_t>(INT64_MAX)};
  for (uint64_t p = 1; p <= 10000000000000000000ULL; p *= 10) {
    // p - 1 and p are where the digit count changes. For p = 100 the four values are 99, 100, 101
    // and 909.
    for (uint64_t d : {p - 1, p, p + 1, p * 9 / 10 * 10 + 9}) values.push_back(d);
    // 10^19 is the largest power of ten in 64 bits. Multiplying once more would wrap to a value
    // that still meets the loop condition, so the loop has to stop here.
    if (p == 10000000000000000000ULL) break;
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; i++) values.push_back(rng() >> (rng() % 64));
  for (uint64_t u : values) {
    // The longest texts have 20 characters: the largest unsigned value, or a minus sign with 19
    // digits.
    char buf[24];
    ASSERT_EQ(std::string(buf, jsontext::WriteUint(buf, u)), std::to_string(u));
    // Reading the same bits as signed covers negative numbers too; UINT64_MAX becomes -1.
    int64_t s = static_cast<int64_t>(u);
    ASSERT_EQ(std::string(buf, jsontext::WriteInt(buf, s)), std::to_string(s));
  }
}

// A plain writer of the data document: every element through the reference float writer.
std::string PlainData(const Frame& f) {
  // The three parts grow side by side, and entities and nanos are thrown away at the end if no
  // column filled them. The branches below know times, floats, int64_t and bool; a column of
  // another type would leave a gap between commas, so it needs a branch of its own before the test
  // can use it.
  std::string values, entities, nanos;
  bool any_entity = false, any_nanos = false;
  for (size_t c = 0; c < f.fields.size(); c++) {
    const Field& field = *f.fields[c];
    // The slots are NaN, Inf and NegInf in that order, matching keys further down.
    std::vector<size_t> ent[3];
    // Rows that are null keep a remainder of 0, so a nanos array has one entry per row.
    std::vector<int64_t> rem(field.Len());
    bool has_rem = false;
    values += c ? ",[" : "[";
    for (size_t r = 0; r < field.Len(); r++) {
      if (r) values += ',';
      // The presence flag comes apart from the value, so nullable and plain columns share the
      // branches below.
      auto [v, present] = field.vector()->ConcreteAt(r);
      if (!present) {
        values += "null";
      } else if (auto* t = std::get_if<Time>(&v)) {
        int64_t ns = base::UnixNanos(*t);
        // Division truncates towards zero, so a negative remainder needs one more millisecond
        // taken off. -7 ns becomes -1 ms with a remainder of 999993.
        int64_t ms = ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);
        rem[r] = ns - ms * 1000000;
        has_rem |= rem[r] != 0;
        values += std::to_string(ms);
      } else if (std::holds_alternative<double>(v) || std::holds_alternative<float>(v)) {
        bool f32 = std::holds_alternative<float>(v);
        // Widening a float is exact, and the width of 32 passed on below still selects the digits
        // of the float.
        double d = f32 ? std::get<float>(v) : std::get<double>(v);
        if (std::isnan(d) || std::isinf(d)) {
          ent[std::isnan(d) ? 0 : d > 0 ? 1 : 2].push_back(r);
          values += "null";
        } else {
          char buf[jsontext::kMaxFloatText];
          values.append(
              buf, jsontext::WriteFloatReference(buf, d, f32 ? 32 : 64, FloatStyle::kFrameData));
        }
      } else if (auto* i = std::get_if<int64_t>(&v)) {
        values += std::to_string(*i);
      } else if (auto* b = std::get_if<bool>(&v)) {
        values += *b ? "true" : "false";
      }
    }
    values += ']';
    entities += c ? "," : "";
    // A column without special values still adds null, because readers match entries to fields by
    // position.
    if (ent[0].empty() && ent[1].empty() && ent[2].empty()) {
      entities += "null";
    } else {
      any_entity = true;
      const char* keys[] = {"NaN", "Inf", "NegInf"};
      std::string obj;
      for (int k = 0; k < 3; k++) {
        if (ent[k].empty()) continue;
        obj += obj.empty() ? "{" : ",";
        obj += std::string("\"") + keys[k] + "\":[";
        for (size_t j = 0; j < ent[k].size(); j++) {
          obj += (j ? "," : "") + std::to_string(ent[k][j]);
        }
        obj += ']';
      }
      entities += obj + "}";
    }
    nanos += c ? "," : "";
    if (!has_rem) {
      nanos += "null";
    } else {
      any_nanos = true;
      nanos += '[';
      for (size_t r = 0; r < rem.size(); r++) nanos += (r ? "," : "") + std::to_string(rem[r]);
      nanos += ']';
    }
  }
  std::string out = "{\"data\":{\"values\":[" + values + "]";
  if (any_entity) out += ",\"entities\":[" + entities + "]";
  if (any_nanos) out += ",\"nanos\":[" + nanos + "]";
  return out + "}}";
}

TEST(JSONTextTest, ColumnLoopsMatchPlainWriter) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; round++) {
    // Long enough for several write blocks in most rounds, empty or tiny in some.
    size_t rows = round % 10 == 0 ? rng() % 3 : rng() % 3000;
    // The differing periods of the round conditions mix these cases: whole and fractional
    // milliseconds, with and without special floats, early and recent start times.
    bool sub_ms = round % 3 == 0, specials = round % 4 == 0;
    std::vector<Time> times;
    std::vector<std::optional<Time>> ntimes;
    std::vector<double> f64;
    std::vector<std::optional<double>> nf64;
    std::vector<float> f32;
    std::vector<int64_t> i64;
    std::vector<std::optional<bool>> nb;
    // Every fifth round starts 40 years of 365 days before 1970, which exercises rounding of
    // negative times. Both starting points are whole milliseconds, so with steps of whole
    // milliseconds the first column has no remainders unless a random jump adds them.
    int64_t t = round % 5 == 0 ? -86400000000000LL * 365 * 40 : 1700000000000000000LL;
    for (size_t r = 0; r < rows; r++) {
      t += static_cast<int64_t>(rng() % 100000) * (sub_ms ? 1 : 1000000);
      // Some rounds jump anywhere in the range of times (texts of every length, and the
      // leading digits changing from row to row).
      if (round % 7 == 1 && rng() % 2) t = static_cast<int64_t>(rng());
      times.push_back(base::FromUnixNanos(t));
      if (rng() % 7 == 0) {
        ntimes.push_back(std::nullopt);
      } else {
        // The 7 ns offset gives this column remainders even in rounds where the plain time column
        // has none.
        ntimes.push_back(base::FromUnixNanos(t - 7));
      }
      double d = rng() % 2 ? ShortDecimal(rng) : RandomMagnitude(rng);
      if (specials && rng() % 20 == 0) {
        double s[] = {NAN, INFINITY, -INFINITY};
        d = s[rng() % 3];
      }
      f64.push_back(d);
      if (rng() % 5 == 0) {
        nf64.push_back(std::nullopt);
      } else {
        // Half of the present values use random bits and so reach the extreme exponents that the
        // plain column does not see. The other half can carry NaN or infinity next to real nulls.
        nf64.push_back(rng() % 2 ? d : RandomBits(rng));
      }
      f32.push_back(static_cast<float>(d));
      i64.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
      nb.push_back(rng() % 3 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0));
    }
    auto frame =
        NewFrame("r", NewField("t", {}, times), NewField("nt", {}, ntimes),
                 NewField("f64", {}, f64), NewField("nf64", {}, nf64), NewField("f32", {}, f32),
                 NewField("i64", {}, i64), NewField("nb", {}, nb));
    auto got = FrameToJSON(*frame, FrameInclude::kDataOnly);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::string want = PlainData(*frame);
    if (*got != want) {
      // Giving mismatch both ends lets it stop at the shorter text, so a document that is a prefix
      // of the other is handled too.
      size_t at =
          std::mismatch(got->begin(), got->end(), want.begin(), want.end()).first - got->begin();
      // Starts 60 characters before the difference. The test for at < 60 is needed because the
      // unsigned subtraction would wrap.
      size_t from = at < 60 ? 0 : at - 60;
      FAIL() << "round " << round << " differs at " << at << ": got ..." << got->substr(from, 120)
             << "\nwant ..." << want.substr(from, 120);
    }
  }
}

}  // namespace
}  // namespace tarnix::data
