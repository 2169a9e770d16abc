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

}  // namespace

namespace detail {

char* WriteFloatShortest(char* p, double v, int bits, FloatStyle style) {
  // In plain notation below 2^53 (2^24 for float32) std::to_chars' fixed form is the same
  // text: it has the fewest characters, which here means the fewest significant digits, and
  // among those the closest to v, as the scientific digits are chosen. Above that bound the
  // fixed form would spell out the exact binary value instead of the shortest digits.
  if (style != FloatStyle::kConf) {
    if (bits == 32) {
      float f = static_cast<float>(v);
      float a = std::fabs(f);
      if (a >= 1e-6f && a < 16777216.0f) {
        return std::to_chars(p, p + kMaxFloatText, f, std::chars_format::fixed).ptr;
      }
    } else {
      double a = std::fabs(v);
      if (a >= 1e-6 && a < 9007199254740992.0) {
        return std::to_chars(p, p + kMaxFloatText, v, std::chars_format::fixed).ptr;
      }
    }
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
