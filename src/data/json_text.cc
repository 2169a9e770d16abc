#include "data/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "data/float_decimal.h"

namespace tarnix::data::jsontext {

namespace {

const char kHex[] = "0123456789abcdef";

// Table of bytes that a JSON string cannot carry as they are (ASCII only; bytes >= 0x80 are
// checked for UTF-8 validity separately).
struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int c = 0; c < 0x20; c++) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
    needs[static_cast<unsigned char>('<')] = true;
    needs[static_cast<unsigned char>('>')] = true;
    needs[static_cast<unsigned char>('&')] = true;
    for (int c = 0x80; c < 0x100; c++) needs[c] = true;
  }
};
constexpr EscapeTable kEscape;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Digits and exponent of the shortest representation: value = d[0].d[1..] * 10^exp.
struct Sci {
  char digits[32];
  int n = 0;
  int exp = 0;
  bool negative = false;
};

Sci ShortestSci(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  Sci s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    p++;
  }
  for (; p < r.ptr && *p != 'e'; p++) {
    if (*p != '.') s.digits[s.n++] = *p;
  }
  // p at 'e'
  p++;
  bool eneg = *p == '-';
  p++;
  int e = 0;
  for (; p < r.ptr; p++) e = e * 10 + (*p - '0');
  s.exp = eneg ? -e : e;
  return s;
}

char* WritePlain(char* p, const Sci& s) {
  if (s.negative) *p++ = '-';
  if (s.exp >= 0) {
    if (s.n - 1 <= s.exp) {
      std::memcpy(p, s.digits, s.n);
      p += s.n;
      for (int i = 0; i < s.exp - (s.n - 1); i++) *p++ = '0';
    } else {
      std::memcpy(p, s.digits, s.exp + 1);
      p += s.exp + 1;
      *p++ = '.';
      std::memcpy(p, s.digits + s.exp + 1, s.n - s.exp - 1);
      p += s.n - s.exp - 1;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -s.exp - 1; i++) *p++ = '0';
    std::memcpy(p, s.digits, s.n);
    p += s.n;
  }
  return p;
}

char* WriteExp(char* p, const Sci& s, bool trim_negative_zero) {
  if (s.negative) *p++ = '-';
  *p++ = s.digits[0];
  if (s.n > 1) {
    *p++ = '.';
    std::memcpy(p, s.digits + 1, s.n - 1);
    p += s.n - 1;
  }
  *p++ = 'e';
  int e = s.exp;
  *p++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10 && !(trim_negative_zero && s.exp < 0)) *p++ = '0';
  return std::to_chars(p, p + 8, e).ptr;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (!kEscape.needs[c]) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    AppendEscapedByte(out, c);
    i++;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

namespace {

char* WriteFromSci(char* p, double v, int bits, FloatStyle style) {
  Sci s = ShortestSci(v, bits);
  bool plain;
  if (style == FloatStyle::kConf) {
    plain = s.exp >= -4 && s.exp < 6;
  } else if (bits == 32) {
    float f = static_cast<float>(std::fabs(v));
    plain = f == 0 || !(f < 1e-6f || f >= 1e21f);
  } else {
    double a = std::fabs(v);
    plain = a == 0 || !(a < 1e-6 || a >= 1e21);
  }
  return plain ? WritePlain(p, s) : WriteExp(p, s, style == FloatStyle::kRecord);
}

constexpr uint64_t kPow10[18] = {1,
                                 10,
                                 100,
                                 1000,
                                 10000,
                                 100000,
                                 1000000,
                                 10000000,
                                 100000000,
                                 1000000000,
                                 10000000000,
                                 100000000000,
                                 1000000000000,
                                 10000000000000,
                                 100000000000000,
                                 1000000000000000,
                                 10000000000000000,
                                 100000000000000000};

// Number of decimal digits of 0 < v < 10^17.
inline int DecimalLength(uint64_t v) {
  int approx = ((64 - std::countl_zero(v)) * 1233) >> 12;  // floor(log10(2^bits)) or one less
  return approx + (v >= kPow10[approx]);
}

// The digits of a double's shortest decimal placed in the style's notation. The digits are
// made in registers and only stored: reading back bytes just written in pieces would stall.
char* WriteDouble(char* p, double v, FloatStyle style) {
  double a = std::fabs(v);
  *p = '-';  // the sign of random data is unpredictable: no branch
  p += std::signbit(v);
  if (a == 0) {
    *p++ = '0';
    return p;
  }
  detail::Decimal64 d = detail::ShortestDecimal(a);
  int len = DecimalLength(d.digits);
  int exp = d.exponent + len - 1;  // of the first digit
  // The 17 places S[0..16] of the digits moved to the front: S[0..7] in w0 (first digit in
  // the lowest byte), S[8..15] in w1, S[16] in last.
  uint64_t m = d.digits * kPow10[17 - len];
  uint64_t w0 = detail::Digits8(static_cast<uint32_t>(m / 1000000000));
  uint32_t rest = static_cast<uint32_t>(m % 1000000000);
  uint64_t w1 = detail::Digits8(rest / 10);
  char last = static_cast<char>('0' + rest % 10);
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  // Significant digits: up to the last that is not zero (zero digits are zero bytes after the
  // XOR; a word of zero digits counts 8). Computed without branches, like the digits.
  int z1 = std::countl_zero(w1 ^ kZeros) / 8, z0 = std::countl_zero(w0 ^ kZeros) / 8;
  int n = 17 - (last == '0') * (1 + z1 + (z1 >> 3) * z0);
  bool plain = style == FloatStyle::kConf ? exp >= -4 && exp < 6 : a >= 1e-6 && a < 1e21;
  if (plain) {
    if (exp >= n - 1) {  // a whole number: the digits and the zeros behind them
      std::memcpy(p, &w0, 8);
      std::memcpy(p + 8, &w1, 8);
      p[16] = last;
      std::memcpy(p + 17, &kZeros, 8);
      return p + exp + 1;
    }
    if (exp >= 0) {
      // S[0..exp], '.', S[exp+1..]: the point shifted in between the two 64-bit halves.
      using u128 = unsigned __int128;
      u128 x = w0 | static_cast<u128>(w1) << 64;
      if (exp == 15) {
        std::memcpy(p, &x, 16);
        p[16] = '.';
        p[17] = last;
      } else {
        int shift = 8 * (exp + 1);
        u128 low = x & ((static_cast<u128>(1) << shift) - 1);
        u128 y = low | static_cast<u128>('.') << shift | ((x >> shift) << 8) << shift;
        std::memcpy(p, &y, 16);
        p[16] = static_cast<char>(w1 >> 56);
        p[17] = last;
      }
      return p + n + 1;
    }
    std::memcpy(p, "0.000000", 8);
    p += 1 - exp;
    std::memcpy(p, &w0, 8);
    std::memcpy(p + 8, &w1, 8);
    p[16] = last;
    return p + n;
  }
  std::memcpy(p + 1, &w0, 8);
  std::memcpy(p + 9, &w1, 8);
  p[17] = last;
  p[0] = static_cast<char>(w0);
  p[1] = '.';
  p += n == 1 ? 1 : n + 1;
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  unsigned e = static_cast<unsigned>(exp < 0 ? -exp : exp);
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    detail::Pair(p, e % 100);
    return p + 2;
  }
  if (e >= 10 || !(style == FloatStyle::kRecord && exp < 0)) {
    detail::Pair(p, e);
    return p + 2;
  }
  *p++ = static_cast<char>('0' + e);
  return p;
}

}  // namespace

namespace detail {

char* WriteFloatShortest(char* p, double v, int bits, FloatStyle style) {
  if (bits == 64) return WriteDouble(p, v, style);
  // In plain notation below 2^24 std::to_chars' fixed form of a float32 is the same text: it
  // has the fewest characters, which here means the fewest significant digits, and among those
  // the closest to v, as the scientific digits are chosen. Above that bound the fixed form
  // would spell out the exact binary value instead of the shortest digits.
  float f = static_cast<float>(v);
  float a = std::fabs(f);
  if (style != FloatStyle::kConf && a >= 1e-6f && a < 16777216.0f) {
    return std::to_chars(p, p + kMaxFloatText, f, std::chars_format::fixed).ptr;
  }
  return WriteFromSci(p, v, bits, style);
}

}  // namespace detail

char* WriteFloatReference(char* p, double v, int bits, FloatStyle style) {
  if (bits == 32) v = static_cast<float>(v);
  return WriteFromSci(p, v, bits, style);
}

void AppendFloat(std::string& out, double v, int bits, FloatStyle style) {
  char buf[kMaxFloatText];
  char* e = WriteFloat(buf, v, bits, style);
  out.append(buf, e - buf);
}

base::Error AppendValue(std::string& out, const base::JSON& v) {
  switch (v.type()) {
    case base::JSON::value_t::null:
    case base::JSON::value_t::discarded:
      out += "null";
      return {};
    case base::JSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case base::JSON::value_t::number_integer:
      AppendInt(out, v.get<int64_t>());
      return {};
    case base::JSON::value_t::number_unsigned:
      AppendUint(out, v.get<uint64_t>());
      return {};
    case base::JSON::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        return base::Error::New(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                            : d > 0       ? "+Inf"
                                                                                    : "-Inf"));
      }
      AppendFloat(out, d, 64, FloatStyle::kRecord);
      return {};
    }
    case base::JSON::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case base::JSON::value_t::binary:
      return base::Error::New("json: unsupported type: binary");
    case base::JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (base::Error err = AppendValue(out, e); !err.ok()) return err;
      }
      out += ']';
      return {};
    }
    case base::JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (base::Error err = AppendValue(out, it.value()); !err.ok()) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

std::string FloatText(double v) {
  std::string s;
  AppendFloat(s, v, 64, FloatStyle::kRecord);
  return s;
}

}  // namespace tarnix::data::jsontext
