#include "data/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void Pair(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Exactly eight digits of v < 1e8.
inline void Write8(char* p, uint32_t v) {
  uint32_t a = v / 10000, b = v % 10000;
  Pair(p, a / 100);
  Pair(p + 2, a % 100);
  Pair(p + 4, b / 100);
  Pair(p + 6, b % 100);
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
    uint32_t b = v % 10000;
    Pair(p, b / 100);
    Pair(p + 2, b % 100);
    p += 4;
  } else {
    head(v / 1000000);
    uint32_t b = v % 1000000;
    Pair(p, b / 10000);
    Pair(p + 2, (b / 100) % 100);
    Pair(p + 4, b % 100);
    p += 6;
  }
  return p;
}

// Plain decimals with at most eight fractional digits (the common case for measured values).
// If |v| has such a representation, m = round(|v| * 1e8) is exact and m / 1e8 reads back to v;
// the integer part of m / 1e8 and its fraction without trailing zeros then give the shortest
// text. Returns nullptr otherwise. Writes at most kMaxFloatText bytes.
char* WriteShortDecimal(char* p, double v) {
  double a = v < 0 ? -v : v;
  double scaled = a * 1e8;
  if (!(scaled < 9007199254740992.0)) return nullptr;
  // Signed conversions are single instructions; scaled is below 2^53 here.
  int64_t m = static_cast<int64_t>(scaled + 0.5);
  if (static_cast<double>(m) / 1e8 != a) return nullptr;
  uint64_t int_part = static_cast<uint64_t>(m) / 100000000;
  uint32_t frac = static_cast<uint32_t>(m % 100000000);
  if (v < 0) *p++ = '-';
  p = WriteUint(p, int_part);
  if (frac == 0) return p;
  int digits = 8;
  uint32_t f = frac;
  if (f % 10000 == 0) {
    f /= 10000;
    digits = 4;
  }
  if (f % 100 == 0) {
    f /= 100;
    digits -= 2;
  }
  if (f % 10 == 0) digits -= 1;
  *p++ = '.';
  Write8(p, frac);  // all eight digits; the trailing zeros are left behind the end
  return p + digits;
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

char* WriteUint(char* p, uint64_t v) {
  if (v < 100000000) return WriteSmall(p, static_cast<uint32_t>(v));
  if (v < 10000000000000000ULL) {
    p = WriteSmall(p, static_cast<uint32_t>(v / 100000000));
    Write8(p, static_cast<uint32_t>(v % 100000000));
    return p + 8;
  }
  p = WriteSmall(p, static_cast<uint32_t>(v / 10000000000000000ULL));
  Write8(p, static_cast<uint32_t>((v / 100000000) % 100000000));
  Write8(p + 8, static_cast<uint32_t>(v % 100000000));
  return p + 16;
}

char* WriteInt(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return WriteUint(p, ~static_cast<uint64_t>(v) + 1);
  }
  return WriteUint(p, static_cast<uint64_t>(v));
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

char* WriteFloat(char* p, double v, int bits, FloatStyle style) {
  if (bits == 32) v = static_cast<float>(v);
  double a = std::fabs(v);
  // Whole numbers below 2^53 (2^24 for float32) print as their integer digits in every style
  // that chooses plain notation for them.
  if (a < (bits == 32 ? 16777216.0 : 1e15) && static_cast<double>(static_cast<int64_t>(v)) == v &&
      (style != FloatStyle::kConf || a < 1e6)) {
    if (v == 0) {
      if (std::signbit(v)) *p++ = '-';
      *p++ = '0';
      return p;
    }
    return WriteInt(p, static_cast<int64_t>(v));
  }
  if (bits == 64 && style != FloatStyle::kConf && a >= 1e-6) {
    if (char* e = WriteShortDecimal(p, v)) return e;
  }
  Sci s = ShortestSci(v, bits);
  bool plain;
  if (style == FloatStyle::kConf) {
    plain = s.exp >= -4 && s.exp < 6;
  } else if (bits == 32) {
    float f = static_cast<float>(a);
    plain = !(f < 1e-6f || f >= 1e21f);
  } else {
    plain = !(a < 1e-6 || a >= 1e21);
  }
  return plain ? WritePlain(p, s) : WriteExp(p, s, style == FloatStyle::kRecord);
}

void AppendFloat(std::string& out, double v, int bits, FloatStyle style) {
  char buf[kMaxFloatText];
  char* e = WriteFloat(buf, v, bits, style);
  out.append(buf, e - buf);
}

base::Error AppendValue(std::string& out, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      out += "null";
      return {};
    case base::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case base::Json::value_t::number_integer:
      AppendInt(out, v.get<int64_t>());
      return {};
    case base::Json::value_t::number_unsigned:
      AppendUint(out, v.get<uint64_t>());
      return {};
    case base::Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        return base::Error::New(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                            : d > 0       ? "+Inf"
                                                                                    : "-Inf"));
      }
      AppendFloat(out, d, 64, FloatStyle::kRecord);
      return {};
    }
    case base::Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case base::Json::value_t::binary:
      return base::Error::New("json: unsupported type: binary");
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (base::Error err = AppendValue(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case base::Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (base::Error err = AppendValue(out, it.value())) return err;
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
