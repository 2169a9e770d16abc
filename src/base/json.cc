/*
 * Converts between JSON text and nlohmann values. Parsing first scans the bytes for excessive
 * nesting, then hands the text to the library and turns its exceptions into Error results. Writing
 * walks the value recursively and appends to one string owned by the caller, so nested calls add
 * their text in place. Escaping and float layout are decided here, in helpers that can also be
 * called on their own.
 */
#include "base/json.h"

#include <cmath>

#include "base/format.h"

namespace tarnix::base {

namespace {

// Builds the quoted character for a parse error. The two quote characters have fixed spellings and
// printable ASCII is wrapped as it is. Other bytes go through Quote, whose outer double quotes are
// cut off and replaced by single ones.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = Quote(std::string(1, static_cast<char>(c)));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

const char kHex[] = "0123456789abcdef";

// Whether the arrays and objects of `text` nest deeper than kMaxJsonDepth. One pass over the
// bytes; brackets inside strings (escapes included) do not count. Malformed texts are left to
// the parser, which reports their syntax error.
bool NestsTooDeeply(std::string_view text) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"':
        // Skip the string: up to the next quote that is not escaped.
        while (p < end) {
          char s = *p++;
          if (s == '\\') {
            if (p < end) ++p;
          } else if (s == '"') {
            break;
          }
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        // An unmatched closer takes the depth below zero. The parser stops at that same closer
        // with a syntax error, so it never descends into the brackets that follow.
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<JSON> ParseJSON(std::string_view text) {
  if (NestsTooDeeply(text)) {
    return Error::New("JSON nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return JSON::parse(text.begin(), text.end());
  } catch (const JSON::parse_error& e) {
    // The library counts bytes from 1. For "[x" it reports 2, so `at` is 1 and the message quotes
    // x; for "[1," it reports 4, so `at` is 3, the text's size, and the input counts as ended
    // early.
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    // Skip trailing whitespace: an input that ends early reads as "unexpected end".
    size_t rest = at;
    while (rest < text.size() &&
           (text[rest] == ' ' || text[rest] == '\n' || text[rest] == '\r' || text[rest] == '\t')) {
      rest++;
    }
    if (rest >= text.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(text[at])) +
                      " looking for beginning of value");
  } catch (const std::exception& e) {
    // Takes library exceptions other than parse_error, such as the out_of_range raised for 1e999,
    // which no double can hold. This handler must stay after the narrower one, or it would catch
    // parse errors too.
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) {
    // Bytes from `start` up to `i` are pending and are copied unchanged in one append. A branch
    // that writes a replacement must flush first and then move `start` past the bytes it consumed,
    // or they would appear in the output as well.
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                   !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      i++;
      start = i;
      continue;
    }
    // Multi-byte: validate the sequence.
    int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    uint32_t r = 0;
    if (valid) {
      r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < n; k++) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
        // U+20AC.
        r = (r << 6) | (cc & 0x3F);
      }
      if (valid) {
        uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF decodes to
        // 0x2F, which is under the two-byte minimum of 0x80.
        if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) valid = false;
      }
    }
    if (!valid) {
      flush(i);
      out += "\\ufffd";
      // Only one byte is consumed, so decoding resumes at the next one: a truncated E2 82 yields
      // two replacement characters, and a valid character after a bad byte is kept.
      i++;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

void AppendJSONFloat(std::string& out, double v, int bits) {
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 32) {
      // The limits are compared in float precision. 1e-6f is slightly below 1e-6 as a double, so a
      // double comparison would give that float an exponent.
      float fa = static_cast<float>(a);
      if (fa < 1e-6f || fa >= 1e21f) fmt = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      fmt = 'e';
    }
  }
  size_t at = out.size();
  AppendFloat(out, v, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = out.size() - at;
    // Drops the padding zero of a one-digit negative exponent: 1e-07 becomes 1e-7, while 1e-10 has
    // no zero there and stays.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  }
}

void AppendJSON(std::string& out, const JSON& v, JSONWriteOptions options) {
  switch (v.type()) {
    case JSON::value_t::null:
    case JSON::value_t::discarded:
      out += "null";
      return;
    case JSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case JSON::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case JSON::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case JSON::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no literal for NaN or infinity, and AppendJSONFloat requires a finite value.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        AppendJSONFloat(out, d);
      }
      return;
    }
    case JSON::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>(), options.escape_html);
      return;
    case JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const JSON& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e, options);
      }
      out += ']';
      return;
    }
    case JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key(), options.escape_html);
        out += ':';
        AppendJSON(out, it.value(), options);
      }
      out += '}';
      return;
    }
    case JSON::value_t::binary: {
      out += '[';
      bool first = true;
      // JSON has no binary type, so the bytes become an array of numbers: 01 FF is written
      // [1,255].
      for (uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
  }
}

std::string WriteJSON(const JSON& value, JSONWriteOptions options) {
  std::string out;
  AppendJSON(out, value, options);
  return out;
}

const char* JSONTypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      return "<nil>";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::number_integer:
    // The library's three number kinds share one name, so messages do not depend on how a number
    // was stored.
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "float64";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "[]interface {}";
    case JSON::value_t::object:
      return "map[string]interface {}";
    default:
      return "interface {}";
  }
}

}  // namespace tarnix::base
