/*
 * Converts between UTF-8 bytes and code points, and decides which code points are printable.
 * Decoding and encoding both fall back to U+FFFD for invalid input, and the printable test encodes
 * its rune with AppendRune before asking the quoting code about it.
 */
#include "promql/utf8.h"

#include "base/format.h"

namespace tarnix::promql {

// Every failure returns kRuneError with width 1, so a caller can step over one bad byte and go on.
// A correctly encoded U+FFFD returns the same value with width 3; only the width separates the
// two.
int32_t DecodeRune(std::string_view s, int* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *width = 1;
  if (n == 0) return kRuneError;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  // Includes the bounds check, so a sequence cut off by the end of the input fails here before its
  // missing bytes are read.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which take
  // one byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *width = 2;
    return ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    if (c0 == 0xE0 && p[1] < 0xA0) return kRuneError;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return kRuneError;  // surrogate
    *width = 3;
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, together U+20AC.
    return ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    if (c0 == 0xF0 && p[1] < 0x90) return kRuneError;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return kRuneError;  // above U+10FFFF
    *width = 4;
    return ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kRuneError;
}

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = kRuneError;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

bool IsPrintRune(int32_t r) {
  // Quoting escapes these two although they are printable, so the comparison below would reject
  // them.
  if (r == '"' || r == '\\') return true;
  // AppendRune would replace such a value with U+FFFD, and the replacement would be judged in its
  // place.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return false;
  if (r == kRuneError) return true;
  // Quoting leaves exactly the printable code points unescaped.
  std::string s;
  AppendRune(s, r);
  return base::Quote(s) == "\"" + s + "\"";
}

}  // namespace tarnix::promql
