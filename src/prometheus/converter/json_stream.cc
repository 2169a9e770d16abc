/*
 * Pulls JSON apart one token or value per call, working on a window of loaded bytes, buf_[head_,
 * tail_), that LoadMore slides along the body. want_value_ links the calls: while it is set a
 * value is due, so ReadObjectField and ReadArraySlow open a container; once a value has been read
 * it is cleared, and the same calls step to the next member or close the container. Keys and
 * string slices are views into the window or scratch_, so they must be used or copied before the
 * next read. The first failure stays in error_, and from then on PeekToken gives -1.
 */
#include "prometheus/converter/json_stream.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/net_error.h"
#include "prometheus/converter/decimal.h"

namespace tarnix::prometheus::converter {

namespace {

constexpr size_t kMinBufferSize = 64;
// Nesting depth above which Read refuses a value (Skip has no limit).
constexpr int kMaxReadDepth = 1000;
// Reads of zero bytes without an error in a row before the body counts as stuck.
constexpr int kMaxEmptyReads = 100;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Only delimits a number's text. It lets through runs such as "1-2" or "e", which ParseJSONNumber
// then rejects as a whole.
inline bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Takes a byte as 0 to 255 or a negative value for the end, as PeekToken returns them. A byte
// outside printable ASCII is shown in hex: 0x0a gives '\x0a'.
std::string Describe(int c) {
  if (c < 0) return "end of input";
  std::string out = "'";
  if (c >= 0x20 && c < 0x7f) {
    out.push_back(static_cast<char>(c));
  } else {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[(c >> 4) & 0xf]);
    out.push_back(kHex[c & 0xf]);
  }
  out.push_back('\'');
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    int h = HexValue(p[i]);
    if (h < 0) return -1;
    // For "00e9" v goes through 0, 0, 14 and 233.
    v = v * 16 + h;
  }
  return v;
}

// cp must not be a surrogate and must be at most 0x10ffff; ReadStringBody sees to both. Example:
// 0x20ac takes the three-byte form and gives e2 82 ac.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A JSON number text as a double; false when it is not a number of the JSON grammar or does
// not fit a double.
bool ParseJSONNumber(std::string_view s, double& out) {
  // Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  // A leading zero must stand alone: for "01" the scan stops after the 0 and the check for i != n
  // below rejects the text.
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == d) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == d) return false;
  }
  if (i != n) return false;
  // Safe to try only after the grammar check, since ParseShortDecimal also takes forms that JSON
  // forbids, such as "+1" and "007".
  if (internal::ParseShortDecimal(s, out)) return true;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec == std::errc()) return ptr == s.data() + n;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest tiny value or zero; overflow does not fit.
    std::string copy(s);
    // strtod needs a terminated string, hence the copy. "1e-400" gives 0 and is accepted, "1e400"
    // gives infinity and is refused.
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }
  return false;
}

}  // namespace

// Keeps a pointer to the body, which must outlive the stream.
JSONStream::JSONStream(httpclient::Body& body, size_t buffer_size)
    : body_(&body), buffer_(buffer_size < kMinBufferSize ? kMinBufferSize : buffer_size, '\0') {
  buf_ = buffer_.data();
}

// The text is viewed, not copied, so it must outlive the stream and every view handed out. With
// eof_ set from the start LoadMore returns at once, so the window is the whole text and never
// moves.
JSONStream::JSONStream(std::string_view text) : buf_(text.data()), tail_(text.size()), eof_(true) {}

void JSONStream::Fail(base::Error err) {
  // The first error wins: later ones are mostly its consequences, and callers can report freely
  // without hiding the cause.
  if (error_.ok()) error_ = std::move(err);
}

void JSONStream::ReportError(std::string_view operation, std::string_view message) {
  if (!error_.ok()) return;
  // consumed_ counts the bytes already dropped from the buffer, so the sum is the offset from the
  // start of the reply, whatever the buffer size.
  error_ = errors::Errorf("%s: %s, error found at byte %d", operation, message,
                          static_cast<int64_t>(consumed_ + head_));
}

// Same form as ReportError, but wraps the UnexpectedEof error itself instead of a text.
void JSONStream::FailEnd() {
  if (!error_.ok()) return;
  error_ = errors::Errorf("%s: %w, error found at byte %d", op_, base::UnexpectedEof(),
                          static_cast<int64_t>(consumed_ + head_));
}

void JSONStream::FailFound(std::string_view expected, int found) {
  // A negative token means either the end of input or an error already stored; FailEnd reports the
  // first and leaves the second as it is.
  if (found < 0) {
    FailEnd();
    return;
  }
  ReportError(op_,
              std::string("expect ") + std::string(expected) + ", but found " + Describe(found));
}

// Drops the consumed bytes, moves the unread ones to the front and reads once more behind them.
// True means new bytes arrived. Pointers and views into the buffer are invalid afterwards, and
// head_ and tail_ have changed, so callers must work out their pointers again.
bool JSONStream::LoadMore() {
  if (eof_ || body_ == nullptr || !error_.ok()) return false;
  char* data = buffer_.data();
  // The bytes before head_ are about to be overwritten, so a running SkipAndReturnBytes must save
  // its part first. The unread rest will start at 0, and so does the next part to save.
  if (capture_ != nullptr) {
    capture_->append(data + capture_from_, head_ - capture_from_);
    capture_from_ = 0;
  }
  if (head_ > 0) {
    size_t keep = tail_ - head_;
    if (keep > 0) std::memmove(data, data + head_, keep);
    consumed_ += head_;
    head_ = 0;
    tail_ = keep;
  }
  if (tail_ == buffer_.size()) {
    // Only a caller that needs a longer contiguous run than the buffer gets here.
    buffer_.resize(buffer_.size() * 2);
    // The resize may have moved the storage, so data, and buf_ after it, must be taken anew.
    data = buffer_.data();
  }
  buf_ = data;
  for (int empty = 0; empty < kMaxEmptyReads; empty++) {
    httpclient::ReadResult r = body_->Read(data + tail_, buffer_.size() - tail_);
    if (r.n > buffer_.size() - tail_) r.n = buffer_.size() - tail_;
    // Bytes that come together with an error are counted first. A last chunk delivered with Eof
    // thus still returns true, and the following call returns false because of eof_. With another
    // error the result is false even if bytes came.
    tail_ += r.n;
    if (!r.err.ok()) {
      if (errors::Is(r.err, base::Eof())) {
        eof_ = true;
      } else {
        Fail(errors::Errorf("%s: reading the body: %w", op_, r.err));
      }
      return r.n > 0 && error_.ok();
    }
    if (r.n > 0) return true;
  }
  Fail(errors::Errorf("%s: reading the body: %s", op_, "no progress"));
  return false;
}

// Tries to have n unread bytes in one piece and returns how many there are, which is less than n
// at the end of input or on an error. May move the window.
size_t JSONStream::Fill(size_t n) {
  while (tail_ - head_ < n && LoadMore()) {
  }
  return tail_ - head_;
}

// Skips white space and returns the next byte without consuming it, or -1 at the end of input or
// after an error. Reaching the end sets no error here; the caller decides whether more was due.
int JSONStream::PeekToken() {
  if (!error_.ok()) return -1;
  for (;;) {
    while (head_ < tail_) {
      char c = buf_[head_];
      if (!IsSpace(c)) return static_cast<unsigned char>(c);
      head_++;
    }
    if (!LoadMore()) return -1;
  }
}

bool JSONStream::ReadLiteral(std::string_view literal) {
  if (Fill(literal.size()) < literal.size() ||
      std::memcmp(buf_ + head_, literal.data(), literal.size()) != 0) {
    // Too few bytes left means a truncated reply: "nul" at the end is reported as end of input,
    // "nulx" as an invalid literal.
    if (tail_ - head_ < literal.size() && error_.ok()) {
      FailEnd();
    } else {
      ReportError(op_, "invalid literal, expect " + std::string(literal));
    }
    return false;
  }
  head_ += literal.size();
  return true;
}

// Starts just after the opening quote and consumes the closing one. A string without escapes that
// lies wholly in the window is returned as a view of it, with no copy; otherwise it is gathered in
// scratch_. With raw set, escapes are checked but kept as written, so a\nb stays four characters.
std::string_view JSONStream::ReadStringBody(bool raw) {
  const char* start = buf_ + head_;
  const char* end = buf_ + tail_;
  const char* p = start;
  while (p < end && *p != '"' && *p != '\\') p++;
  if (p < end && *p == '"') {
    head_ = static_cast<size_t>(p - buf_) + 1;
    return std::string_view(start, static_cast<size_t>(p - start));
  }
  // From here on the text is copied piece by piece, since the next LoadMore may overwrite what the
  // window holds.
  scratch_.assign(start, static_cast<size_t>(p - start));
  head_ = static_cast<size_t>(p - buf_);
  for (;;) {
    if (head_ == tail_ && !LoadMore()) {
      FailEnd();
      return {};
    }
    start = buf_ + head_;
    end = buf_ + tail_;
    p = start;
    while (p < end && *p != '"' && *p != '\\') p++;
    scratch_.append(start, static_cast<size_t>(p - start));
    head_ = static_cast<size_t>(p - buf_);
    if (p == end) continue;
    if (*p == '"') {
      head_++;
      return scratch_;
    }
    // A backslash.
    if (Fill(2) < 2) {
      FailEnd();
      return {};
    }
    // Read through buf_ and head_, not through p, because Fill may have moved the window.
    char c = buf_[head_ + 1];
    if (raw) {
      // Escapes stay as they are, but must be valid ones.
      size_t len = 2;
      if (c == 'u') {
        len = 6;
        if (Fill(6) < 6) {
          FailEnd();
          return {};
        }
        if (Hex4(buf_ + head_ + 2) < 0) {
          ReportError(op_, "invalid escape \\u in string");
          return {};
        }
      } else if (std::strchr("\"\\/bfnrt", c) == nullptr || c == 0) {
        // strchr also matches the terminating zero of its set, which is why a zero byte is tested
        // on its own.
        ReportError(op_, "invalid escape char after \\");
        return {};
      }
      scratch_.append(buf_ + head_, len);
      head_ += len;
      continue;
    }
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(c);
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        if (Fill(6) < 6) {
          FailEnd();
          return {};
        }
        int cp = Hex4(buf_ + head_ + 2);
        if (cp < 0) {
          ReportError(op_, "invalid escape \\u in string");
          return {};
        }
        // Consumes the whole escape here; the continue below then bypasses the two-byte step at
        // the end of the loop.
        head_ += 6;
        if (cp >= 0xd800 && cp < 0xdc00) {
          // A high surrogate: combined with a following low surrogate escape when there is one.
          int low = -1;
          if (Fill(6) >= 6 && buf_[head_] == '\\' && buf_[head_ + 1] == 'u') {
            low = Hex4(buf_ + head_ + 2);
          }
          if (low >= 0xdc00 && low < 0xe000) {
            head_ += 6;
            // Example: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            AppendUTF8(scratch_, 0x10000 + ((static_cast<uint32_t>(cp) - 0xd800) << 10) +
                                     (static_cast<uint32_t>(low) - 0xdc00));
          } else {
            AppendUTF8(scratch_, 0xfffd);
          }
        } else if (cp >= 0xdc00 && cp < 0xe000) {
          AppendUTF8(scratch_, 0xfffd);
        } else {
          AppendUTF8(scratch_, static_cast<uint32_t>(cp));
        }
        continue;
      }
      default:
        ReportError(op_, "invalid escape char after \\");
        return {};
    }
    head_ += 2;
  }
}

// Takes the longest run of number characters without checking its form. The result is a view of
// the window when the run surely ends there, else scratch_.
std::string_view JSONStream::ReadNumberText() {
  const char* start = buf_ + head_;
  const char* end = buf_ + tail_;
  const char* p = start;
  while (p < end && IsNumberChar(*p)) p++;
  if (p < end || eof_ || body_ == nullptr) {
    head_ = static_cast<size_t>(p - buf_);
    return std::string_view(start, static_cast<size_t>(p - start));
  }
  // The number may go on after the loaded bytes.
  scratch_.assign(start, static_cast<size_t>(p - start));
  // All loaded bytes are in scratch_ now, so LoadMore may discard them.
  head_ = tail_;
  while (LoadMore()) {
    start = buf_ + head_;
    end = buf_ + tail_;
    p = start;
    while (p < end && IsNumberChar(*p)) p++;
    scratch_.append(start, static_cast<size_t>(p - start));
    head_ = static_cast<size_t>(p - buf_);
    if (p < end) break;
  }
  // After a failed read the text may be cut short, and "12" out of "123" must not pass for a
  // number.
  if (!error_.ok()) return {};
  return scratch_;
}

// Reads the key and its colon, then sets want_value_, so that the next call reads the member's
// value.
bool JSONStream::ReadKey(std::string_view& key) {
  // Positioned at the opening quote of a key.
  head_++;
  key = ReadStringBody(false);
  if (!error_.ok()) return false;
  if (head_ < tail_ && buf_[head_] == ':') {
    head_++;
    want_value_ = true;
    return true;
  }
  // The key may still be a view of the window, and the PeekToken below can load over it. A key in
  // scratch_ is not touched by PeekToken and needs no copy.
  if (key.data() != scratch_.data()) {
    key_.assign(key);
    key = key_;
  }
  int c = PeekToken();
  if (c != ':') {
    FailFound("':' after object key", c);
    return false;
  }
  head_++;
  want_value_ = true;
  return true;
}

// Returns the next key, or an empty view for the end of the object, for null and on failure, so
// callers must check error_ to tell the last case apart. The value of each returned key must be
// read or skipped before the next call, since want_value_ would otherwise make it expect a new
// object.
std::string_view JSONStream::ReadObjectField() {
  op_ = "ReadObjectField";
  int c = PeekToken();
  if (want_value_) {
    if (c == '{') {
      head_++;
      c = PeekToken();
      if (c == '}') {
        head_++;
        want_value_ = false;
        return {};
      }
      if (c != '"') {
        FailFound("'\"' or '}' after '{'", c);
        return {};
      }
    } else if (c == 'n') {
      if (ReadLiteral("null")) want_value_ = false;
      return {};
    } else {
      FailFound("'{' or null", c);
      return {};
    }
  } else {
    if (c == ',') {
      head_++;
      c = PeekToken();
      if (c != '"') {
        FailFound("'\"' after ','", c);
        return {};
      }
    } else if (c == '}') {
      head_++;
      return {};
    } else {
      FailFound("',' or '}'", c);
      return {};
    }
  }
  for (;;) {
    std::string_view key;
    if (!ReadKey(key)) return {};
    if (!key.empty()) return key;
    // An empty key cannot be told from the end of the object: its member is skipped.
    SkipValue();
    if (!error_.ok()) return {};
    // SkipValue leaves want_value_ alone, and ReadKey had set it.
    want_value_ = false;
    c = PeekToken();
    if (c == '}') {
      head_++;
      return {};
    }
    if (c != ',') {
      FailFound("',' or '}'", c);
      return {};
    }
    head_++;
    c = PeekToken();
    if (c != '"') {
      FailFound("'\"' after ','", c);
      return {};
    }
  }
}

// True means an element follows and must be read before the next call; false means the end, null
// or an error. A trailing comma is not caught here: for [1,] the call after the 1 returns true,
// and reading the element then fails at the ']'.
bool JSONStream::ReadArraySlow() {
  op_ = "ReadArray";
  int c = PeekToken();
  if (want_value_) {
    if (c == '[') {
      head_++;
      c = PeekToken();
      if (c == ']') {
        head_++;
        want_value_ = false;
        return false;
      }
      if (c < 0) {
        FailEnd();
        return false;
      }
      return true;  // want_value_ stays set: the first element follows
    }
    if (c == 'n') {
      if (ReadLiteral("null")) want_value_ = false;
      return false;
    }
    FailFound("'[' or null", c);
    return false;
  }
  if (c == ',') {
    head_++;
    want_value_ = true;
    return true;
  }
  if (c == ']') {
    head_++;
    return false;
  }
  FailFound("',' or ']'", c);
  return false;
}

// Returns the string with its escapes still in place. Null gives an empty view, the same as "".
std::string_view JSONStream::ReadStringAsSlice() {
  op_ = "ReadStringAsSlice";
  int c = PeekToken();
  if (c == '"') {
    head_++;
    std::string_view s = ReadStringBody(true);
    if (error_.ok()) want_value_ = false;
    return s;
  }
  if (c == 'n') {
    if (ReadLiteral("null")) want_value_ = false;
    return {};
  }
  FailFound("string", c);
  return {};
}

std::string JSONStream::ReadString() {
  op_ = "ReadString";
  int c = PeekToken();
  if (c == '"') {
    head_++;
    std::string_view s = ReadStringBody(false);
    if (!error_.ok()) return {};
    want_value_ = false;
    return std::string(s);
  }
  if (c == 'n') {
    if (ReadLiteral("null")) want_value_ = false;
    return {};
  }
  FailFound("string", c);
  return {};
}

// Tries the window in place first and moves head_ only on success, so the general path below
// starts from the same byte. Leading white space leaves int_digits at 0 and goes that way too.
double JSONStream::ReadFloat64() {
  op_ = "ReadFloat64";
  if (error_.ok()) {
    // One pass over a short decimal that ends inside the loaded bytes.
    const char* p = buf_ + head_;
    const char* end = buf_ + tail_;
    bool negative = p < end && *p == '-';
    if (negative) p++;
    const char* digits = p;
    uint64_t m = 0;
    p = internal::ScanDigits(p, end, m);
    size_t int_digits = static_cast<size_t>(p - digits);
    size_t frac = 0;
    if (p < end && *p == '.') {
      const char* f = ++p;
      p = internal::ScanDigits(p, end, m);
      frac = static_cast<size_t>(p - f);
      if (frac == 0) int_digits = 0;  // "1." is no number: the general path reports it
    }
    // Digits that touch the end of the window may go on in the next load, hence p < end. At most
    // 19 digits stay below 2^64, so m cannot have wrapped when it is compared with the limit.
    if (int_digits > 0 && !(int_digits > 1 && *digits == '0') && p < end && !IsNumberChar(*p) &&
        int_digits + frac <= 19 && m <= internal::kMaxExactMantissa && frac <= 22) {
      // Example: 1435781451.781 has m = 1435781451781 and frac = 3, so it is m / 1000, correctly
      // rounded because both operands are exact.
      double v = static_cast<double>(m) / internal::kExactPow10[frac];
      head_ = static_cast<size_t>(p - buf_);
      want_value_ = false;
      return negative ? -v : v;
    }
  }
  int c = PeekToken();
  if (c < 0 || !IsNumberChar(static_cast<char>(c))) {
    FailFound("number", c);
    return 0;
  }
  std::string_view text = ReadNumberText();
  if (!error_.ok()) return 0;
  double v = 0;
  if (!ParseJSONNumber(text, v)) {
    ReportError(op_, "invalid number " + base::Quote(text));
    return 0;
  }
  want_value_ = false;
  return v;
}

int8_t JSONStream::ReadInt8() {
  op_ = "ReadInt8";
  int c = PeekToken();
  if (c < 0 || !IsNumberChar(static_cast<char>(c))) {
    FailFound("number", c);
    return 0;
  }
  std::string_view text = ReadNumberText();
  if (!error_.ok()) return 0;
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // from_chars may stop early, so 1.5 and 1e2 fail on ptr != last. It accepts leading zeros, which
  // JSON does not, so 07 and -07 are refused separately.
  if (text.empty() || text[0] == '+' || ec != std::errc() || ptr != last ||
      (text.size() > 1 && text[0] == '0') ||
      (text.size() > 2 && text[0] == '-' && text[1] == '0')) {
    ReportError(op_, "invalid integer " + base::Quote(text));
    return 0;
  }
  // Parsing into 64 bits first lets 300 be reported as an overflow and not as an invalid integer.
  if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
    ReportError(op_, "overflow: " + std::string(text));
    return 0;
  }
  want_value_ = false;
  return static_cast<int8_t>(v);
}

// Consumes nothing but white space. An unexpected character yields kInvalid without setting an
// error, while the end of input sets one.
JSONValueType JSONStream::WhatIsNext() {
  op_ = "WhatIsNext";
  int c = PeekToken();
  switch (c) {
    case '"':
      return JSONValueType::kString;
    case '{':
      return JSONValueType::kObject;
    case '[':
      return JSONValueType::kArray;
    case 'n':
      return JSONValueType::kNil;
    case 't':
    case 'f':
      return JSONValueType::kBool;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return JSONValueType::kNumber;
      if (c < 0) FailEnd();  // a value was due
      return JSONValueType::kInvalid;
  }
}

// Recurses once per nesting level, which is why the depth is bounded. On failure it may return a
// partly filled value, which Read discards.
base::JSON JSONStream::ReadValue(int depth) {
  if (depth > kMaxReadDepth) {
    ReportError(op_, "value nested too deeply");
    return nullptr;
  }
  int c = PeekToken();
  switch (c) {
    case '"': {
      head_++;
      std::string_view s = ReadStringBody(false);
      if (!error_.ok()) return nullptr;
      want_value_ = false;
      return std::string(s);
    }
    case '{': {
      base::JSON obj = base::JSON::object();
      for (;;) {
        std::string_view k = ReadObjectField();
        // ReadObjectField put its own name in op_; it is restored so that errors in the value are
        // reported under Read.
        op_ = "Read";
        if (!error_.ok() || k.empty()) break;
        // The view must be copied before the recursive call, which reuses the window and scratch_.
        // A repeated key keeps its last value.
        std::string key(k);
        obj[key] = ReadValue(depth + 1);
        if (!error_.ok()) break;
      }
      return obj;
    }
    case '[': {
      base::JSON arr = base::JSON::array();
      while (ReadArray()) {
        op_ = "Read";
        arr.push_back(ReadValue(depth + 1));
        if (!error_.ok()) break;
      }
      return arr;
    }
    case 'n':
      if (ReadLiteral("null")) want_value_ = false;
      return nullptr;
    case 't':
      if (ReadLiteral("true")) want_value_ = false;
      return true;
    case 'f':
      if (ReadLiteral("false")) want_value_ = false;
      return false;
    default: {
      if (c < 0 || !IsNumberChar(static_cast<char>(c))) {
        FailFound("a value", c);
        return nullptr;
      }
      std::string_view text = ReadNumberText();
      double v = 0;
      if (!error_.ok()) return nullptr;
      if (!ParseJSONNumber(text, v)) {
        ReportError(op_, "invalid number " + base::Quote(text));
        return nullptr;
      }
      want_value_ = false;
      return v;
    }
  }
}

base::JSON JSONStream::Read() {
  op_ = "Read";
  base::JSON v = ReadValue(0);
  if (!error_.ok()) return nullptr;
  return v;
}

// Checks and passes over one value with an explicit stack instead of recursion, so depth costs one
// byte per open container. For {"a":[1,2]} the stack grows to "{[", the comma leads back to expect
// the 2, and the two closers empty it. want_value_ is left to the caller.
void JSONStream::SkipValue() {
  // Containers still open, innermost last ('{' or '[').
  std::string open;
  for (;;) {
    // A value is expected.
    int c = PeekToken();
    switch (c) {
      case '"':
        head_++;
        ReadStringBody(true);
        break;
      case '{':
        head_++;
        c = PeekToken();
        if (c == '}') {
          head_++;
          break;
        }
        if (c != '"') {
          FailFound("'\"' or '}' after '{'", c);
          return;
        }
        head_++;
        // A failure here needs no test of its own: PeekToken then returns -1 and FailFound keeps
        // the first error.
        ReadStringBody(true);
        c = PeekToken();
        if (c != ':') {
          FailFound("':' after object key", c);
          return;
        }
        head_++;
        open.push_back('{');
        continue;
      case '[':
        head_++;
        c = PeekToken();
        if (c == ']') {
          head_++;
          break;
        }
        open.push_back('[');
        continue;
      case 'n':
        ReadLiteral("null");
        break;
      case 't':
        ReadLiteral("true");
        break;
      case 'f':
        ReadLiteral("false");
        break;
      default: {
        if (c < 0 || !IsNumberChar(static_cast<char>(c))) {
          FailFound("a value", c);
          return;
        }
        std::string_view text = ReadNumberText();
        double v = 0;
        if (error_.ok() && !ParseJSONNumber(text, v)) {
          ReportError(op_, "invalid number " + base::Quote(text));
        }
        break;
      }
    }
    if (!error_.ok()) return;
    // A value is complete: close containers or move to the next member.
    for (;;) {
      if (open.empty()) return;
      c = PeekToken();
      char close = open.back() == '{' ? '}' : ']';
      if (c == close) {
        head_++;
        open.pop_back();
        continue;
      }
      if (c != ',') {
        FailFound(open.back() == '{' ? "',' or '}'" : "',' or ']'", c);
        return;
      }
      head_++;
      if (open.back() == '{') {
        c = PeekToken();
        if (c != '"') {
          FailFound("'\"' after ','", c);
          return;
        }
        head_++;
        ReadStringBody(true);
        c = PeekToken();
        if (c != ':') {
          FailFound("':' after object key", c);
          return;
        }
        head_++;
      }
      // After a comma, and the key in an object, a value is due again, so the outer loop takes
      // over.
      break;
    }
    if (!error_.ok()) return;
  }
}

void JSONStream::Skip() {
  op_ = "Skip";
  SkipValue();
  if (error_.ok()) want_value_ = false;
}

std::string JSONStream::SkipAndReturnBytes() {
  op_ = "SkipAndReturnBytes";
  std::string out;
  // Skips white space before the capture starts, so the result begins with the value's first byte.
  if (PeekToken() < 0) {
    FailEnd();
    return out;
  }
  capture_ = &out;
  capture_from_ = head_;
  SkipValue();
  // LoadMore saved the parts it dropped; this adds what was consumed since the last load, or
  // everything if there was none.
  out.append(buf_ + capture_from_, head_ - capture_from_);
  // capture_ points to a local string, so it must be cleared on every way out, before any later
  // LoadMore could write to it.
  capture_ = nullptr;
  if (!error_.ok()) return {};
  want_value_ = false;
  return out;
}

// Adds the members to what out already holds; a repeated key takes the later value, and a null
// value is stored as an empty string. On an error the members read so far remain in out.
void JSONStream::ReadStringMap(std::map<std::string, std::string>& out) {
  for (;;) {
    std::string_view k = ReadObjectField();
    if (!error_.ok() || k.empty()) return;
    // Copied because ReadString may overwrite the bytes behind the view.
    std::string key(k);
    std::string value = ReadString();
    op_ = "ReadStringMap";
    if (!error_.ok()) return;
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

}  // namespace tarnix::prometheus::converter
