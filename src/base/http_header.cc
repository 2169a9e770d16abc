/*
 * Normalises and compares HTTP header names byte by byte, changing the case of ASCII letters only,
 * so the locale has no effect.
 */
#include "base/http_header.h"

namespace tarnix::base {

namespace {

bool ValidHeaderFieldByte(unsigned char c) {
  // RFC 7230 token characters.
  if (c >= 0x80 || c <= ' ' || c == 0x7F) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Checks the whole name before changing anything, so an invalid one comes back intact rather
  // than half converted.
  for (unsigned char c : name) {
    if (!ValidHeaderFieldByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Set after each byte, so the letter following a hyphen is raised: x-REQUEST-id becomes
    // X-Request-Id.
    upper = c == '-';
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarnix::base
