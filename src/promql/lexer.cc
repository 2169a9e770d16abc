/*
 * Turns PromQL text into tokens, one for each call of Next. Next loops over a small state machine:
 * a routine returns true once it has filled a token and false when it has only skipped space or a
 * comment. start_ and pos_ bound the text of the current token, which Emit cuts out; Errorf
 * reports an error instead, and after it, or after the end, further calls yield kEOF. Open braces
 * and brackets change which characters are legal, so their flags must stay in step with the tokens
 * emitted.
 */
#include "promql/lexer.h"

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "promql/names.h"
#include "promql/utf8.h"

namespace tarnix::promql {
namespace {

bool IsSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r'; }
bool IsEndOfLine(int32_t r) { return r == '\r' || r == '\n'; }
bool IsAlpha(int32_t r) { return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool IsDigit(int32_t r) { return r >= '0' && r <= '9'; }
bool IsAlphaNumeric(int32_t r) { return IsAlpha(r) || IsDigit(r); }

int DigitVal(int32_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 16;  // larger than any legal digit value
}

struct Keyword {
  std::string_view word;
  TokenType type;
  bool prometheus3_only = false;
};

// Matched without regard to case. "inf" and "nan" are absent because LexKeywordOrIdentifier turns
// them into numbers before looking here.
constexpr Keyword kKeywords[] = {
    {"and", TokenType::kLand},
    {"or", TokenType::kLor},
    {"unless", TokenType::kLunless},
    {"atan2", TokenType::kAtan2},
    {"sum", TokenType::kSum},
    {"avg", TokenType::kAvg},
    {"count", TokenType::kCount},
    {"min", TokenType::kMin},
    {"max", TokenType::kMax},
    {"group", TokenType::kGroup},
    {"stddev", TokenType::kStddev},
    {"stdvar", TokenType::kStdvar},
    {"topk", TokenType::kTopk},
    {"bottomk", TokenType::kBottomk},
    {"count_values", TokenType::kCountValues},
    {"quantile", TokenType::kQuantile},
    {"offset", TokenType::kOffset},
    {"by", TokenType::kBy},
    {"without", TokenType::kWithout},
    {"on", TokenType::kOn},
    {"ignoring", TokenType::kIgnoring},
    {"group_left", TokenType::kGroupLeft},
    {"group_right", TokenType::kGroupRight},
    {"bool", TokenType::kBool},
    {"start", TokenType::kStart},
    {"end", TokenType::kEnd},
    {"limitk", TokenType::kLimitk, true},
    {"limit_ratio", TokenType::kLimitRatio, true},
};

bool LookupKeyword(std::string_view word, bool prometheus3, TokenType* type) {
  for (const Keyword& k : kKeywords) {
    if (EqualFoldASCII(word, k.word)) {
      // In the older dialect limitk and limit_ratio stay ordinary identifiers.
      if (k.prometheus3_only && !prometheus3) return false;
      *type = k.type;
      return true;
    }
  }
  return false;
}

// A code point as U+0078 'x' (the character only when printable).
std::string UnicodeForm(int32_t r) {
  char buf[32];
  if (r < 0) {
    std::snprintf(buf, sizeof buf, "U+%X", static_cast<unsigned>(0xFFFD));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (IsPrintRune(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

}  // namespace

// These three tests rely on the order of the TokenType enumerators: a new operator, aggregation or
// keyword must be declared between the two bounds of its group to be recognised.
bool IsOperatorToken(TokenType t) { return t >= TokenType::kAdd && t <= TokenType::kAtan2; }
bool IsAggregatorToken(TokenType t) { return t >= TokenType::kAvg && t <= TokenType::kTopk; }
bool IsKeywordToken(TokenType t) { return t >= TokenType::kBool && t <= TokenType::kWithout; }

std::string QuoteRune(int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  std::string s;
  AppendRune(s, r);
  std::string q = base::Quote(s);
  // Drops the double quotes that base::Quote adds, then swaps the escaping: between single quotes
  // a double quote needs no backslash, but a single quote does.
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

std::string DescribeToken(const Token& t) {
  switch (t.type) {
    case TokenType::kEOF:
      return "end of input";
    case TokenType::kError:
      return std::string(t.val);
    case TokenType::kIdentifier:
      return "identifier " + base::Quote(t.val);
    case TokenType::kMetricIdentifier:
      return "metric identifier " + base::Quote(t.val);
    case TokenType::kAt:
      // Prometheus has no display name for this token.
      return "\"<Item 57385>\" <op:@>";
    default:
      break;
  }
  if (IsKeywordToken(t.type)) return "<" + std::string(t.val) + ">";
  if (IsOperatorToken(t.type)) return "<op:" + std::string(t.val) + ">";
  if (IsAggregatorToken(t.type)) return "<aggr:" + std::string(t.val) + ">";
  std::string quoted;
  bool truncated = false;
  // Length is tested in bytes, but the cut counts decoded characters, so a multi-byte one is not
  // split. A twelve-digit number is shown as its first ten digits, with the dots outside the
  // quotes.
  if (t.val.size() > 10) {
    // The first ten characters, quoted.
    size_t i = 0;
    int runes = 0;
    while (i < t.val.size() && runes < 10) {
      int w = 0;
      DecodeRune(t.val.substr(i), &w);
      i += w;
      runes++;
    }
    quoted = base::Quote(t.val.substr(0, i));
    truncated = true;
  } else {
    quoted = base::Quote(t.val);
  }
  if (truncated) quoted += "...";
  switch (t.type) {
    case TokenType::kString:
      return "string " + quoted;
    case TokenType::kNumber:
      return "number " + quoted;
    case TokenType::kDuration:
      return "duration " + quoted;
    default:
      return quoted;  // punctuation and the @ preprocessors
  }
}

// width_ keeps the byte length of the character just read so that Backup can undo the read; it is
// zero at the end of the input, where there is nothing to step back over. Only the latest read can
// be undone, and Peek counts as one.
int32_t Lexer::NextRune() {
  if (pos_ >= static_cast<int>(input_.size())) {
    width_ = 0;
    return kEof;
  }
  unsigned char c = static_cast<unsigned char>(input_[pos_]);
  if (c < 0x80) {
    width_ = 1;
    pos_++;
    return c;
  }
  int w = 0;
  int32_t r = DecodeRune(input_.substr(pos_), &w);
  width_ = w;
  pos_ += w;
  return r;
}

int32_t Lexer::Peek() {
  int32_t r = NextRune();
  Backup();
  return r;
}

bool Lexer::Accept(std::string_view valid) {
  int32_t r = NextRune();
  // The range check comes before the cast to char: U+0130 would otherwise be cut down to 0x30 and
  // match '0'.
  if (r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
    return true;
  }
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  for (;;) {
    int32_t r = NextRune();
    if (r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
      continue;
    }
    Backup();
    return;
  }
}

void Lexer::Emit(Token& out, TokenType t) {
  out.type = t;
  out.pos = start_;
  out.val = input_.substr(start_, pos_ - start_);
  // The next token starts where this one ends. val is a view, so the input text must outlive the
  // token.
  start_ = pos_;
}

void Lexer::Errorf(Token& out, std::string message) {
  out.type = TokenType::kError;
  out.pos = start_;
  out.message = std::move(message);
  // val views the token's own message, so it holds only while that message is unchanged.
  out.val = out.message;
  state_ = State::kDone;
}

void Lexer::Next(Token& out) {
  out.message.clear();
  for (;;) {
    switch (state_) {
      case State::kDone:
        out.type = TokenType::kEOF;
        out.pos = pos_;
        out.val = {};
        return;
      case State::kDuration:
        // Reset before lexing, because the state covers a single token and because an error inside
        // LexDuration sets kDone, which a later assignment would undo.
        state_ = State::kStatements;
        if (LexDuration(out)) return;
        break;
      case State::kStatements:
        if (brace_open_ ? LexInsideBraces(out) : LexStatements(out)) return;
        break;
    }
  }
}

// Stops before the line end, which the next round skips as white space. Moving start_ keeps the
// comment out of the next token.
void Lexer::SkipLineComment() {
  pos_ += 1;  // '#'
  int32_t r = NextRune();
  while (!IsEndOfLine(r) && r != kEof) r = NextRune();
  Backup();
  start_ = pos_;
}

void Lexer::SkipSpaces() {
  while (IsSpace(Peek())) NextRune();
  start_ = pos_;
}

bool Lexer::LexStatements(Token& out) {
  if (pos_ < static_cast<int>(input_.size()) && input_[pos_] == '#') {
    SkipLineComment();
    return false;
  }
  int32_t r = NextRune();
  switch (r) {
    case kEof:
      // Open braces need no test here, since LexInsideBraces reports the end of input inside them.
      if (paren_depth_ != 0) {
        Errorf(out, "unclosed left parenthesis");
      } else if (bracket_open_) {
        Errorf(out, "unclosed left bracket");
      } else {
        Emit(out, TokenType::kEOF);
        state_ = State::kDone;
      }
      return true;
    case ',':
      Emit(out, TokenType::kComma);
      return true;
    case '*':
      Emit(out, TokenType::kMul);
      return true;
    case '/':
      Emit(out, TokenType::kDiv);
      return true;
    case '%':
      Emit(out, TokenType::kMod);
      return true;
    case '+':
      Emit(out, TokenType::kAdd);
      return true;
    case '-':
      Emit(out, TokenType::kSub);
      return true;
    case '^':
      Emit(out, TokenType::kPow);
      return true;
    // Outside braces == is the comparison, kEqlc, and a lone = is kEql; =~ belongs to label
    // matchers and is refused here.
    case '=': {
      int32_t t = Peek();
      if (t == '=') {
        NextRune();
        Emit(out, TokenType::kEqlc);
      } else if (t == '~') {
        Errorf(out, "unexpected character after '=': " + QuoteRune(t));
      } else {
        Emit(out, TokenType::kEql);
      }
      return true;
    }
    case '!': {
      int32_t t = NextRune();
      if (t == '=') {
        Emit(out, TokenType::kNeq);
      } else {
        Errorf(out, "unexpected character after '!': " + QuoteRune(t));
      }
      return true;
    }
    case '<':
      if (Peek() == '=') {
        NextRune();
        Emit(out, TokenType::kLte);
      } else {
        Emit(out, TokenType::kLss);
      }
      return true;
    case '>':
      if (Peek() == '=') {
        NextRune();
        Emit(out, TokenType::kGte);
      } else {
        Emit(out, TokenType::kGtr);
      }
      return true;
    case '"':
    case '\'':
      return LexString(out, r);
    case '`':
      return LexRawString(out);
    case '(':
      Emit(out, TokenType::kLeftParen);
      paren_depth_++;
      return true;
    case ')':
      Emit(out, TokenType::kRightParen);
      paren_depth_--;
      // Errorf overwrites the token that Emit has just filled, so a surplus parenthesis yields the
      // error alone, positioned just after it.
      if (paren_depth_ < 0) {
        Errorf(out, "unexpected right parenthesis " + QuoteRune(r));
      }
      return true;
    case '{':
      Emit(out, TokenType::kLeftBrace);
      brace_open_ = true;
      return true;
    case '[':
      if (bracket_open_) {
        Errorf(out, "unexpected left bracket " + QuoteRune(r));
        return true;
      }
      // Each pair of brackets allows one colon, so the flag starts afresh. Blanks are skipped
      // below because LexDuration, which reads the next token, does not skip them itself.
      got_colon_ = false;
      Emit(out, TokenType::kLeftBracket);
      if (IsSpace(Peek())) SkipSpaces();
      bracket_open_ = true;
      state_ = State::kDuration;
      return true;
    case ']':
      if (!bracket_open_) {
        Errorf(out, "unexpected right bracket " + QuoteRune(r));
        return true;
      }
      Emit(out, TokenType::kRightBracket);
      bracket_open_ = false;
      return true;
    case '@':
      Emit(out, TokenType::kAt);
      return true;
    default:
      break;
  }
  if (IsSpace(r)) {
    SkipSpaces();
    return false;
  }
  // A dot starts a number only before a digit, as in .5. Peek has replaced width_, but the dot and
  // the digit are both one byte, so Backup still returns to the dot.
  if (IsDigit(r) || (r == '.' && IsDigit(Peek()))) {
    Backup();
    return LexNumberOrDuration(out);
  }
  if (IsAlpha(r) || r == ':') {
    // Outside brackets a colon is part of a name, as in job:up. Inside them it separates range and
    // step, as in [30m:1m], and a second one is an error.
    if (!bracket_open_) {
      Backup();
      return LexKeywordOrIdentifier(out);
    }
    if (got_colon_) {
      Errorf(out, "unexpected colon " + QuoteRune(r));
      return true;
    }
    Emit(out, TokenType::kColon);
    got_colon_ = true;
    return true;
  }
  Errorf(out, "unexpected character: " + QuoteRune(r));
  return true;
}

// Keywords are not looked up here, so a label may be called by or on. The regex operators =~ and
// !~ are recognised only in this mode.
bool Lexer::LexInsideBraces(Token& out) {
  if (pos_ < static_cast<int>(input_.size()) && input_[pos_] == '#') {
    SkipLineComment();
    return false;
  }
  int32_t r = NextRune();
  switch (r) {
    case kEof:
      Errorf(out, "unexpected end of input inside braces");
      return true;
    case ',':
      Emit(out, TokenType::kComma);
      return true;
    case '"':
    case '\'':
      return LexString(out, r);
    case '`':
      return LexRawString(out);
    case '=':
      if (NextRune() == '~') {
        Emit(out, TokenType::kEqlRegex);
        return true;
      }
      Backup();
      Emit(out, TokenType::kEql);
      return true;
    case '!': {
      int32_t nr = NextRune();
      if (nr == '~') {
        Emit(out, TokenType::kNeqRegex);
      } else if (nr == '=') {
        Emit(out, TokenType::kNeq);
      } else {
        Errorf(out, "unexpected character after '!' inside braces: " + QuoteRune(nr));
      }
      return true;
    }
    case '{':
      Errorf(out, "unexpected left brace " + QuoteRune(r));
      return true;
    case '}':
      Emit(out, TokenType::kRightBrace);
      brace_open_ = false;
      return true;
    default:
      break;
  }
  if (IsSpace(r)) {
    SkipSpaces();
    return false;
  }
  if (IsAlpha(r)) {
    Backup();
    return LexIdentifier(out);
  }
  Errorf(out, "unexpected character inside braces: " + QuoteRune(r));
  return true;
}

void Lexer::AcceptDigits(std::string_view digits) {
  AcceptRun(digits);
  if (!prometheus3_) return;
  // An underscore counts only between two digits: 1_000 but not 1_, 1__0 or _1.
  while (pos_ > start_ && pos_ + 1 < static_cast<int>(input_.size()) && input_[pos_] == '_' &&
         digits.find(input_[pos_ - 1]) != std::string_view::npos &&
         digits.find(input_[pos_ + 1]) != std::string_view::npos) {
    // For 1_000 the run above stops at the underscore, this steps over it and the next run takes
    // 000. A misplaced underscore is left unread, and ScanNumber then fails on it.
    pos_++;
    AcceptRun(digits);
  }
}

// Returns false when a letter, digit or underscore follows, without moving pos_ back, so the
// caller can go on with a unit: for 5m it stops after 5, and AcceptRemainingDuration takes the m.
// Hexadecimal digits include e, so 0x1e5 has no exponent.
bool Lexer::ScanNumber() {
  std::string_view digits = "0123456789";
  if (Accept("0") && Accept("xX")) digits = "0123456789abcdefABCDEF";
  AcceptDigits(digits);
  if (Accept(".")) AcceptDigits(digits);
  if (Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789");
  }
  return !IsAlphaNumeric(Peek());
}

// Continues a duration whose first number has been read. For 1h30m it takes h, then 30, then m.
// The year is accepted only as the first unit: 1y2w passes, 1w2y does not. The order of the other
// units is not checked here.
bool Lexer::AcceptRemainingDuration() {
  if (!Accept("smhdwy")) return false;
  Accept("s");  // ms; bad units such as hs are refused when the duration is parsed
  while (Accept("0123456789")) {
    while (Accept("0123456789")) {
    }
    if (!Accept("smhdw")) return false;
    Accept("s");
  }
  // Reads one character past the duration, so on success the caller must call Backup; on failure
  // that character shows in the error text, as in "5mx".
  return !IsAlphaNumeric(NextRune());
}

// A bare number such as [300] is accepted only in the Prometheus 3 dialect, where it becomes a
// kNumber.
bool Lexer::LexDuration(Token& out) {
  if (ScanNumber()) {
    if (prometheus3_) {
      // A plain number of seconds.
      Emit(out, TokenType::kNumber);
      return true;
    }
    Errorf(out, "missing unit character in duration");
    return true;
  }
  if (!AcceptRemainingDuration()) {
    Errorf(out, "bad duration syntax: " + base::Quote(input_.substr(start_, pos_ - start_)));
    return true;
  }
  Backup();
  Emit(out, TokenType::kDuration);
  return true;
}

bool Lexer::LexNumberOrDuration(Token& out) {
  if (ScanNumber()) {
    Emit(out, TokenType::kNumber);
    return true;
  }
  if (AcceptRemainingDuration()) {
    Backup();
    Emit(out, TokenType::kDuration);
    return true;
  }
  Errorf(out,
         "bad number or duration syntax: " + base::Quote(input_.substr(start_, pos_ - start_)));
  return true;
}

bool Lexer::LexKeywordOrIdentifier(Token& out) {
  for (;;) {
    int32_t r = NextRune();
    if (IsAlphaNumeric(r) || r == ':') continue;
    Backup();
    break;
  }
  std::string_view word = input_.substr(start_, pos_ - start_);
  TokenType kw;
  // The order decides: inf and nan in any case are numbers, then come keywords, and only then
  // names. A colon makes a name a metric identifier, as in job:up:sum.
  if (EqualFoldASCII(word, "inf") || EqualFoldASCII(word, "nan")) {
    Emit(out, TokenType::kNumber);
  } else if (LookupKeyword(word, prometheus3_, &kw)) {
    Emit(out, kw);
  } else if (word.find(':') == std::string_view::npos) {
    Emit(out, TokenType::kIdentifier);
  } else {
    Emit(out, TokenType::kMetricIdentifier);
  }
  return true;
}

bool Lexer::LexIdentifier(Token& out) {
  while (IsAlphaNumeric(NextRune())) {
  }
  Backup();
  Emit(out, TokenType::kIdentifier);
  return true;
}

// The opening quote has already been read. Escapes are checked but not decoded: the token keeps
// the text as written, quotes included.
bool Lexer::LexString(Token& out, int32_t quote) {
  for (;;) {
    int32_t r = NextRune();
    if (r == '\\') {
      if (!LexEscape(out, quote)) return true;
      continue;
    }
    if (r == kRuneError) {
      Errorf(out, "invalid UTF-8 rune");
      return true;
    }
    if (r == kEof || r == '\n') {
      Errorf(out, "unterminated quoted string");
      return true;
    }
    if (r == quote) break;
  }
  Emit(out, TokenType::kString);
  return true;
}

// Backslashes and line breaks are ordinary characters here; only the next backquote ends the
// string.
bool Lexer::LexRawString(Token& out) {
  for (;;) {
    int32_t r = NextRune();
    if (r == kRuneError) {
      Errorf(out, "invalid UTF-8 rune");
      return true;
    }
    if (r == kEof) {
      Errorf(out, "unterminated raw string");
      return true;
    }
    if (r == '`') break;
  }
  Emit(out, TokenType::kString);
  return true;
}

bool Lexer::LexEscape(Token& out, int32_t quote) {
  int n = 0;
  uint32_t base = 0, max = 0;
  int32_t ch = NextRune();
  switch (ch) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // ch already holds the first digit; the x, u and U forms read one more character to reach
      // the same state. Three octal digits can exceed a byte, so max matters: \377 is 255 and
      // passes, \400 is 256 and fails.
      n = 3, base = 8, max = 255;
      break;
    case 'x':
      ch = NextRune();
      n = 2, base = 16, max = 255;
      break;
    case 'u':
      ch = NextRune();
      n = 4, base = 16, max = 0x10FFFF;
      break;
    case 'U':
      ch = NextRune();
      n = 8, base = 16, max = 0x10FFFF;
      break;
    case kEof:
      Errorf(out, "escape sequence not terminated");
      return false;
    default:
      // Only the quote that surrounds the string may be escaped: \' is unknown inside double
      // quotes.
      if (ch == quote) return true;
      Errorf(out, "unknown escape sequence " + UnicodeForm(ch));
      return false;
  }
  uint32_t x = 0;
  while (n > 0) {
    uint32_t d = static_cast<uint32_t>(ch >= 0 ? DigitVal(ch) : 16);
    if (d >= base) {
      if (ch == kEof) {
        Errorf(out, "escape sequence not terminated");
      } else {
        Errorf(out, "illegal character " + UnicodeForm(ch) + " in escape sequence");
      }
      return false;
    }
    // For \x41 x becomes 4, then 4 * 16 + 1 = 65. Eight hexadecimal digits just fill uint32_t, so
    // this cannot overflow.
    x = x * base + d;
    n--;
    // Nothing is read after the last digit, so the character following the escape, perhaps the
    // closing quote, is left for LexString.
    if (n > 0) ch = NextRune();
  }
  if (x > max || (x >= 0xD800 && x < 0xE000)) {
    Errorf(out, "escape sequence is an invalid Unicode code point");
    return false;
  }
  return true;
}

}  // namespace tarnix::promql
