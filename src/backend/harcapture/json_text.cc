/*
 * Escapes text for JSON and measures the escaped length without writing it. AppendEscaped writes
 * and Measure counts, both using Decode for bytes from 0x80 on, and their rules must stay equal,
 * because lengths measured during capture stand for the text written later. Bodies arrive in
 * pieces, so SequenceJoiner holds back a sequence cut at the end of a piece until the next one;
 * TextScanner keeps those held bytes between calls. Finish has to follow the last piece, or a cut
 * sequence at the very end would be lost.
 */
#include "backend/harcapture/json_text.h"

#include <algorithm>
#include <array>

namespace tarnix::backend::harcapture {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII except '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The escaped length of an ASCII byte.
constexpr std::array<uint8_t, 128> kAsciiLength = [] {
  std::array<uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b) t[b] = b < 0x20 ? 6 : 1;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = t['"'] = t['\\'] = 2;
  t['<'] = t['>'] = t['&'] = 6;
  return t;
}();

// The length of the sequence a lead byte announces (1 for ASCII and for bytes that cannot
// lead one).
size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// The defaults describe an invalid byte: it is replaced by U+FFFD and one byte is consumed, so
// decoding resumes at the next byte.
struct Decoded {
  uint32_t cp = 0xFFFD;
  size_t len = 1;
  bool ok = false;
};

// Decodes the multi-byte sequence at p[0..n) (p[0] >= 0x80); an invalid one is one byte long.
Decoded Decode(const unsigned char* p, size_t n) {
  Decoded d;
  unsigned char b = p[0];
  size_t len = SequenceLength(b);
  if (len == 1 || len > n) return d;
  // The range of the second byte is narrower after four lead bytes. E0 and F0 rule out overlong
  // forms, ED rules out surrogates, and F4 rules out values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi) return d;
  // Keeps the payload bits of the lead byte and then adds six bits per continuation byte. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  cp = (cp << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return d;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  d.cp = cp;
  d.len = len;
  d.ok = true;
  return d;
}

bool EscapedRune(uint32_t cp) { return cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD; }

// Writes exactly four hex digits, so the code point must fit in 16 bits. The callers pass ASCII
// bytes, U+2028, U+2029 or U+FFFD.
void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  char e[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(e, 6);
}

void AppendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  // Start of the bytes not yet copied. Plain bytes are appended as one run when something else
  // follows or the text ends.
  size_t run = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (kPlain[b]) {
      ++i;
      continue;
    }
    if (i > run) out.append(s.data() + run, i - run);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        // Reached by the remaining control bytes and by "<", ">" and "&".
        default:
          AppendUnicodeEscape(out, b);
      }
      ++i;
    } else {
      Decoded d = Decode(p + i, n - i);
      // A failed decode carries U+FFFD, so an invalid byte and a genuine U+FFFD are written alike;
      // Measure counts 6 for both.
      if (!d.ok || EscapedRune(d.cp)) {
        AppendUnicodeEscape(out, d.cp);
      } else {
        out.append(s.data() + i, d.len);
      }
      i += d.len;
    }
    run = i;
  }
  if (n > run) out.append(s.data() + run, n - run);
}

// The escaped length of `s` and whether it is valid UTF-8.
void Measure(std::string_view s, BodyScan& scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  int64_t len = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      len += kAsciiLength[b];
      ++i;
      continue;
    }
    Decoded d = Decode(p + i, n - i);
    if (!d.ok) scan.valid_utf8 = false;
    len += (!d.ok || EscapedRune(d.cp)) ? 6 : static_cast<int64_t>(d.len);
    i += d.len;
  }
  scan.json_length += len;
}

// The number of bytes at the end of `s` that begin a multi-byte sequence left unfinished.
size_t UnfinishedTail(std::string_view s) {
  // Three bytes are enough, as a sequence has at most four. For a tail E2 82 the search passes 82,
  // finds E2 announcing three bytes and returns 2.
  for (size_t j = 1; j <= std::min<size_t>(3, s.size()); ++j) {
    auto b = static_cast<unsigned char>(s[s.size() - j]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0 && SequenceLength(b) > j) return j;
    return 0;
  }
  return 0;
}

// Cuts a stream of pieces into pieces that split no sequence: the unfinished sequence at the
// end of a piece is joined with the continuation bytes that begin the next one and handed on
// alone.
class SequenceJoiner {
 public:
  template <class F>
  void Feed(std::string_view s, F&& f) {
    if (!carry_.empty()) {
      size_t want = SequenceLength(static_cast<unsigned char>(carry_[0]));
      while (carry_.size() < want && !s.empty() &&
             (static_cast<unsigned char>(s[0]) & 0xC0) == 0x80) {
        carry_.push_back(s[0]);
        s.remove_prefix(1);
      }
      // If another byte follows that does not continue the sequence, the held bytes are handed on
      // as they are and come out as invalid, just as they would in an unsplit text.
      if (carry_.size() < want && s.empty()) return;  // more may follow
      f(std::string_view(carry_));
      carry_.clear();
    }
    size_t tail = UnfinishedTail(s);
    // The callback may get an empty view here, when the piece was used up by the join or is itself
    // unfinished.
    f(s.substr(0, s.size() - tail));
    carry_.assign(s.substr(s.size() - tail));
  }
  template <class F>
  void Finish(F&& f) {
    if (!carry_.empty()) f(std::string_view(carry_));
    carry_.clear();
  }
  std::string& carry() { return carry_; }

 private:
  std::string carry_;
};

}  // namespace

void AppendJSONText(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

int64_t JSONTextLength(std::string_view s) {
  BodyScan scan;
  Measure(s, scan);
  return scan.json_length;
}

BodyScan ScanBody(const CapturedBytes& body) {
  TextScanner scanner;
  body.ForEachChunk([&](std::string_view chunk) { scanner.Feed(chunk); });
  return scanner.Finish();
}

void TextScanner::Feed(std::string_view piece) {
  // The joiner lives for one call; swapping the held bytes in and out carries its state from piece
  // to piece.
  SequenceJoiner joiner;
  joiner.carry().swap(carry_);
  joiner.Feed(piece, [&](std::string_view p) { Measure(p, scan_); });
  joiner.carry().swap(carry_);
}

BodyScan TextScanner::Finish() {
  // A sequence still unfinished at the end is invalid: each of its bytes counts 6 and the body is
  // no longer valid UTF-8.
  if (!carry_.empty()) Measure(carry_, scan_);
  carry_.clear();
  return scan_;
}

void AppendJSONBody(std::string& out, const CapturedBytes& body) {
  out.push_back('"');
  SequenceJoiner joiner;
  auto escape = [&](std::string_view p) { AppendEscaped(out, p); };
  body.ForEachChunk([&](std::string_view chunk) { joiner.Feed(chunk, escape); });
  joiner.Finish(escape);
  out.push_back('"');
}

void AppendJSONBodyConsuming(std::string& out, CapturedBytes& body) {
  out.push_back('"');
  SequenceJoiner joiner;
  auto escape = [&](std::string_view p) { AppendEscaped(out, p); };
  // The joiner copies the bytes it holds back, so a chunk can be freed although a sequence runs on
  // into the next.
  body.ConsumeChunks([&](std::string_view chunk) { joiner.Feed(chunk, escape); });
  joiner.Finish(escape);
  out.push_back('"');
}

}  // namespace tarnix::backend::harcapture
