/*
 * Turns text into percent-encoded URL parts and back, byte by byte. Escape asks ShouldEscape about
 * each byte under the chosen mode, and Unescape checks both hex digits before HexVal combines
 * them. The public functions just fix the mode or the meaning of '+', so a change to the shared
 * helpers reaches all of them. No state is kept between calls.
 */
#include "httpclient/escape.h"

#include <cctype>

#include "base/error.h"
#include "base/format.h"

namespace tarnix::httpclient {

namespace internal {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that IsHex has accepted; whatever is not a digit or a lower-case letter is
// treated as 'A' to 'F'.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters, digits and "-_.~" stay as they are in every mode, reserved characters depend on the
// mode, and other bytes are escaped unless the path exception below applies. For example '/' stays
// in kPath but is escaped in kPathSegment, where it would split the segment.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kUserInfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::kQueryComponent:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == EscapeMode::kPath) {
    // These sub-delimiters stay unescaped in paths.
    switch (c) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string Escape(std::string_view s, EscapeMode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // High four bits first: '/' is 0x2F, so it becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%4" fails at its end, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return errors::New("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

std::string QueryEscape(std::string_view s) {
  return internal::Escape(s, internal::EscapeMode::kQueryComponent);
}
std::string PathEscape(std::string_view s) {
  return internal::Escape(s, internal::EscapeMode::kPathSegment);
}
Result<std::string> QueryUnescape(std::string_view s) { return internal::Unescape(s, true); }

}  // namespace tarnix::httpclient
