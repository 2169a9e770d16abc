/*
 * Turns PromQL text into an expression tree, or a lone selector into its matchers, with errors
 * placed by line and column. The entry points build a Parser, which pulls tokens from the Lexer
 * and descends: ParseBinary calls ParseUnary, which hands the result of ParsePrimary to
 * ParsePostfix. They share tok_, the current token, and leave it on the token after what they
 * read; ParseCallBody is the exception. The first failure records a ParseErr and throws Abort,
 * which the entry point turns into a ParseErrors result. For expressions, CheckAST runs last over
 * the finished tree, checking types and settling vector matching.
 */
#include "promql/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/format.h"
#include "promql/lexer.h"
#include "promql/names.h"
#include "promql/printer.h"
#include "promql/utf8.h"

namespace tarnix::promql {

// ---- errors ----------------------------------------------------------------------------------

std::string ParseErr::Error() const {
  // Positions are byte offsets into query. The line is counted from the newlines before pos and
  // the column from the last of them: for the text a, newline, + and offset 2 the last break is at
  // 1, giving 2:1 when line_offset is 0. An offset equal to the query's size is still valid and
  // marks the end of input.
  int pos = position_range.start;
  std::string position;
  if (pos < 0 || pos > static_cast<int>(query.size())) {
    position = "invalid position:";
  } else {
    int last_line_break = -1;
    int line = line_offset + 1;
    for (int i = 0; i < pos; i++) {
      if (query[i] == '\n') {
        last_line_break = i;
        line++;
      }
    }
    position = std::to_string(line) + ":" + std::to_string(pos - last_line_break) + ":";
  }
  return position + " parse error: " + err;
}

namespace {
std::string JoinErrors(const std::vector<ParseErr>& errors) {
  std::string out;
  for (const ParseErr& e : errors) {
    std::string s = e.Error();
    if (s.empty()) continue;
    if (!out.empty()) out += "\n";
    out += s;
  }
  return out;
}
}  // namespace

// Base classes are initialised before members, so JoinErrors reads the list before it is moved
// into errors_.
ParseErrors::ParseErrors(std::vector<ParseErr> errors)
    : base::ErrorImpl(JoinErrors(errors)), errors_(std::move(errors)) {}

// ---- literals --------------------------------------------------------------------------------

namespace {

// Reads a 64-bit integer in decimal, 0x hexadecimal or 0 octal from the digit strings the lexer
// produces.
bool ParseGoInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  // A leading 0 selects the base: 0x1F is 31, 010 is 8, and a lone 0 leaves no digits and gives 0.
  // A digit outside the base makes the call fail, so 08 and 1e3 are left to ParseGoFloat, which
  // NumberOf tries next.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, so n * base + d cannot pass the int64 maximum.
    // 9223372036854775808 fails here, and NumberOf then reads it as a float.
    if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / base) return false;
    n = n * base + d;
  }
  *out = static_cast<int64_t>(n);
  return true;
}

// Reads a float64 from the texts the lexer produces. Returns "" or the reason
// ("invalid syntax", "value out of range").
std::string ParseGoFloat(std::string_view s, double* out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Infinity and NaN are taken by name here, so an infinite result from strtod further down can
  // only mean overflow.
  if (EqualFoldASCII(t, "inf") || EqualFoldASCII(t, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return "";
  }
  if (EqualFoldASCII(t, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return "";
  }
  // Decimal only: digits, an optional fraction and an optional exponent with digits.
  size_t i = 0;
  // At least one digit is needed beside the point: 5. and .5 pass, a lone point does not. The
  // shape is checked by hand because strtod also accepts forms such as hexadecimal floats, which
  // this scan refuses.
  bool digits = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++, digits = true;
  if (i < t.size() && t[i] == '.') {
    i++;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++, digits = true;
  }
  if (!digits) return "invalid syntax";
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    bool exp_digits = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++, exp_digits = true;
    if (!exp_digits) return "invalid syntax";
  }
  if (i != t.size()) return "invalid syntax";
  // strtod needs a terminated string, which a string_view does not promise. The sign is still part
  // of buf.
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return "invalid syntax";
  // 1e400 overflows to infinity and is refused. A number too small for a double is no error; it
  // comes back at or near zero.
  if (std::isinf(v)) return "value out of range";
  *out = v;
  return "";
}

// Decodes the escapes of a string token the lexer accepted (its escapes are valid).
std::string UnquoteString(std::string_view token) {
  if (token.size() < 2) return "";
  char quote = token[0];
  std::string_view s = token.substr(1, token.size() - 2);
  // Backquoted text is raw, so its backslashes stay as they stand. Other strings without a
  // backslash need no decoding either.
  if (quote == '`' || s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    i++;
    if (i >= s.size()) break;
    char e = s[i++];
    // Takes up to n hex digits at i and moves i past them. It stops at the end of the text, so a
    // short escape does not read beyond it.
    auto hex = [&](int n) {
      uint32_t v = 0;
      for (int k = 0; k < n && i < s.size(); k++, i++) {
        char h = s[i];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : 0;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return v;
    };
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        out.push_back(static_cast<char>(hex(2)));
        break;
      case 'u':
        AppendRune(out, static_cast<int32_t>(hex(4)));
        break;
      case 'U':
        AppendRune(out, static_cast<int32_t>(hex(8)));
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Up to three octal digits, the first already in e: for \101 the value goes 1, 8, 65, the
        // letter A.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2 && i < s.size(); k++, i++)
          v = v * 8 + static_cast<uint32_t>(s[i] - '0');
        out.push_back(static_cast<char>(v));
        break;
      }
      default:  // \\, \' and \"
        out.push_back(e);
        break;
    }
  }
  return out;
}

// Applied by ParseGroupingLabels to the token's text, because its test of token types also lets
// kMetricIdentifier through, while a name with a colon, such as a:b, cannot stand bare as a label.
bool IsLabelName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Reads pairs of number and unit from left to right, the units going from large to small and used
// at most once. For 1h30m the first pair adds 3.6e12 ns and the second 1.8e12, 5.4e12 in all;
// 30m1h is refused since the search does not go back. Only a bare 0 may omit its unit. Zero
// results such as 0s are allowed here; DurationOf refuses them for ranges, steps and offsets.
base::Result<base::Duration> ParseDuration(std::string_view s) {
  if (s == "0") return base::Duration(0);
  if (s.empty()) return base::Error::New("empty duration string");
  // ^(([0-9]+)y)?(([0-9]+)w)?(([0-9]+)d)?(([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?(([0-9]+)ms)?$
  struct Unit {
    std::string_view suffix;
    int64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"y", 1000LL * 60 * 60 * 24 * 365},
      {"w", 1000LL * 60 * 60 * 24 * 7},
      {"d", 1000LL * 60 * 60 * 24},
      {"h", 1000LL * 60 * 60},
      {"m", 1000LL * 60},
      {"s", 1000},
      {"ms", 1},
  };
  auto invalid = [&] { return base::Error::New("not a valid duration string: " + base::Quote(s)); };
  size_t pos = 0;
  size_t unit = 0;
  // 128 bits hold the sum even when the counts are capped at the int64 maximum, so the range test
  // can follow the arithmetic.
  __int128 total = 0;
  // Overflow is only noted, so a syntax error later in the text is still the one reported.
  bool overflow = false;
  while (pos < s.size()) {
    size_t digits_end = pos;
    while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') digits_end++;
    // A pair must open with a digit, so h alone or a leading sign is refused.
    if (digits_end == pos) return invalid();
    // Find the unit that follows, in order, starting at `unit`.
    bool found = false;
    // unit carries over from the previous pair and only moves forward, which enforces the order.
    // When no suffix fits, as for a number with nothing after it, the loop runs out and found
    // stays false.
    for (; unit < std::size(kUnits); unit++) {
      std::string_view suf = kUnits[unit].suffix;
      if (s.substr(digits_end, suf.size()) != suf) continue;
      // "m" must not be the start of "ms".
      if (suf == "m" && s.substr(digits_end, 2) == "ms") continue;
      found = true;
      break;
    }
    if (!found) return invalid();
    std::string_view num = s.substr(pos, digits_end - pos);
    int64_t n = 0;
    bool too_big = false;
    for (char c : num) {
      if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        too_big = true;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (too_big) n = std::numeric_limits<int64_t>::max();
    int64_t mult = kUnits[unit].ms;
    // Catches a count that does not fit in int64 nanoseconds. For y the limit works out as 292, so
    // 292y passes and 293y does not.
    if (n > std::numeric_limits<int64_t>::max() / mult / 1000000) overflow = true;
    total += static_cast<__int128>(n) * mult * 1000000;
    // Pairs that fit one by one can still add up to too much, as in 292y52w.
    if (total > std::numeric_limits<int64_t>::max()) overflow = true;
    pos = digits_end + kUnits[unit].suffix.size();
    // Steps past the unit just used, so that 1h1h is refused.
    unit++;
  }
  if (overflow) return base::Error::New("duration out of range");
  return base::Duration(static_cast<int64_t>(total));
}

// ---- parser ----------------------------------------------------------------------------------

namespace {

// Thrown inside the parser once the first error is recorded; caught by the entry points.
struct Abort {};

// A larger value binds tighter. The values start at 1, so ParseBinary(0) takes operators of all
// levels.
enum Prec { kPrecOr = 1, kPrecAnd, kPrecCmp, kPrecAdd, kPrecMul, kPrecPow };

// Gives an operator token its tree operator and its level; unless shares a level with and, atan2
// with * and /. On false neither output is written, so callers must test the result before reading
// them.
bool BinaryOpOf(TokenType t, BinaryOp* op, int* prec) {
  switch (t) {
    case TokenType::kLor:
      *op = BinaryOp::kOr, *prec = kPrecOr;
      return true;
    case TokenType::kLand:
      *op = BinaryOp::kAnd, *prec = kPrecAnd;
      return true;
    case TokenType::kLunless:
      *op = BinaryOp::kUnless, *prec = kPrecAnd;
      return true;
    case TokenType::kEqlc:
      *op = BinaryOp::kEql, *prec = kPrecCmp;
      return true;
    case TokenType::kNeq:
      *op = BinaryOp::kNeq, *prec = kPrecCmp;
      return true;
    case TokenType::kGtr:
      *op = BinaryOp::kGtr, *prec = kPrecCmp;
      return true;
    case TokenType::kLss:
      *op = BinaryOp::kLss, *prec = kPrecCmp;
      return true;
    case TokenType::kGte:
      *op = BinaryOp::kGte, *prec = kPrecCmp;
      return true;
    case TokenType::kLte:
      *op = BinaryOp::kLte, *prec = kPrecCmp;
      return true;
    case TokenType::kAdd:
      *op = BinaryOp::kAdd, *prec = kPrecAdd;
      return true;
    case TokenType::kSub:
      *op = BinaryOp::kSub, *prec = kPrecAdd;
      return true;
    case TokenType::kMul:
      *op = BinaryOp::kMul, *prec = kPrecMul;
      return true;
    case TokenType::kDiv:
      *op = BinaryOp::kDiv, *prec = kPrecMul;
      return true;
    case TokenType::kMod:
      *op = BinaryOp::kMod, *prec = kPrecMul;
      return true;
    case TokenType::kAtan2:
      *op = BinaryOp::kAtan2, *prec = kPrecMul;
      return true;
    case TokenType::kPow:
      *op = BinaryOp::kPow, *prec = kPrecPow;
      return true;
    default:
      return false;
  }
}

bool AggregateOpOf(TokenType t, AggregateOp* op) {
  switch (t) {
    case TokenType::kSum:
      *op = AggregateOp::kSum;
      return true;
    case TokenType::kAvg:
      *op = AggregateOp::kAvg;
      return true;
    case TokenType::kCount:
      *op = AggregateOp::kCount;
      return true;
    case TokenType::kMin:
      *op = AggregateOp::kMin;
      return true;
    case TokenType::kMax:
      *op = AggregateOp::kMax;
      return true;
    case TokenType::kGroup:
      *op = AggregateOp::kGroup;
      return true;
    case TokenType::kStddev:
      *op = AggregateOp::kStddev;
      return true;
    case TokenType::kStdvar:
      *op = AggregateOp::kStdvar;
      return true;
    case TokenType::kTopk:
      *op = AggregateOp::kTopk;
      return true;
    case TokenType::kLimitk:
      *op = AggregateOp::kLimitk;
      return true;
    case TokenType::kLimitRatio:
      *op = AggregateOp::kLimitRatio;
      return true;
    case TokenType::kBottomk:
      *op = AggregateOp::kBottomk;
      return true;
    case TokenType::kCountValues:
      *op = AggregateOp::kCountValues;
      return true;
    case TokenType::kQuantile:
      *op = AggregateOp::kQuantile;
      return true;
    default:
      return false;
  }
}

// Tokens that can name a metric (keywords included).
bool IsMetricIdentifierToken(TokenType t) {
  // bool, on, ignoring, group_left, group_right and atan2 are not listed: they cannot name a
  // metric, which agrees with the words IsBareMetricName refuses.
  switch (t) {
    case TokenType::kIdentifier:
    case TokenType::kMetricIdentifier:
    case TokenType::kLand:
    case TokenType::kLor:
    case TokenType::kLunless:
    case TokenType::kBy:
    case TokenType::kWithout:
    case TokenType::kOffset:
    case TokenType::kStart:
    case TokenType::kEnd:
      return true;
    default:
      return IsAggregatorToken(t);
  }
}

// Tokens that can name a label in a grouping list.
bool IsMaybeLabelToken(TokenType t) {
  // Unlike the metric list, this one admits bool, on, ignoring, group_left, group_right and atan2.
  // without is not among the listed types.
  switch (t) {
    case TokenType::kIdentifier:
    case TokenType::kMetricIdentifier:
    case TokenType::kBool:
    case TokenType::kBy:
    case TokenType::kGroupLeft:
    case TokenType::kGroupRight:
    case TokenType::kIgnoring:
    case TokenType::kLand:
    case TokenType::kLor:
    case TokenType::kLunless:
    case TokenType::kOffset:
    case TokenType::kOn:
    case TokenType::kStart:
    case TokenType::kEnd:
    case TokenType::kAtan2:
      return true;
    default:
      return IsAggregatorToken(t);
  }
}

// Tells whether an operand follows, after a group_left or group_right that has no label list and
// after a comma between arguments. A duration starts an expression only in the Prometheus 3
// language, where it reads as a number.
bool CanStartExpr(TokenType t, bool prometheus3) {
  switch (t) {
    case TokenType::kDuration:
      return prometheus3;
    case TokenType::kNumber:
    case TokenType::kString:
    case TokenType::kLeftParen:
    case TokenType::kLeftBrace:
    case TokenType::kAdd:
    case TokenType::kSub:
      return true;
    default:
      return IsMetricIdentifierToken(t);
  }
}

// A parsed node and the depth of its tree.
struct Node {
  ExprPtr e;
  // 1 for a leaf; a parent has the largest depth among its children plus one.
  int depth = 1;
};

// Recursive-descent parser for one text; each parse needs a new one. Two limits bound the nesting:
// RecursionGuard counts parser calls on the way down, and CheckDepth measures the tree, which a
// loop can make deeper without recursion, as in 1+1+1. Fail ends the parse by throwing, so
// counters and flags are not restored by hand afterwards.
class Parser {
 public:
  Parser(std::string_view input, const ParseOptions& options)
      : input_(input),
        options_(options),
        p3_(options.dialect == Dialect::kPrometheus3),
        lex_(input, p3_) {}

  // START_EXPRESSION: an expression, then the end of input.
  ExprPtr ParseTop() {
    // Loads the first token; until then tok_ holds nothing from the text.
    Advance();
    if (tok_.type == TokenType::kEOF) {
      Fail(PositionRange{}, "no expression found in input");
    }
    Node n = ParseBinary(0);
    // ParseBinary stops at the first token it cannot use, so a leftover such as the b in "a b" is
    // caught here.
    if (tok_.type != TokenType::kEOF) Unexpected("", "");
    // Types are checked once the whole text has parsed, so a syntax error anywhere is reported
    // before a type error.
    CheckAST(*n.e);
    return std::move(n.e);
  }

  // START_METRIC_SELECTOR: a vector selector, then the end of input.
  std::vector<LabelMatcher> ParseSelectorTop() {
    // Reads the selector and nothing more: an offset, @ or bracket after it fails the end-of-input
    // test. CheckAST does not run, so {} comes through with an empty list.
    Advance();
    std::unique_ptr<VectorSelector> vs;
    if (IsMetricIdentifierToken(tok_.type)) {
      vs = ParseVectorSelector();
    } else if (tok_.type == TokenType::kLeftBrace) {
      vs = ParseVectorSelector();
    } else {
      Unexpected("", "");
    }
    if (tok_.type != TokenType::kEOF) Unexpected("", "");
    // A metric name is in this list too, as the last matcher, on __name__.
    return std::move(vs->label_matchers);
  }

  std::vector<ParseErr>& errors() { return errors_; }

  // Records the error with its own copy of the text and unwinds to the entry point. Because it
  // does not return, errors_ gets one error at most from it, and code after a call may rely on the
  // failed condition not holding.
  [[noreturn]] void Fail(PositionRange pos, std::string message) {
    ParseErr e;
    e.position_range = pos;
    e.err = std::move(message);
    e.query = std::string(input_);
    errors_.push_back(std::move(e));
    throw Abort{};
  }

 private:
  static PositionRange At(int pos) { return PositionRange{pos, pos}; }
  static PositionRange Range(const Token& t) { return PositionRange{t.pos, t.End()}; }

  // Moves to the next token, taking the peeked one if there is one. last_end_ is saved first
  // because it describes the token being left; ParseAggregate needs it for the end of a trailing
  // by or without clause.
  void Advance() {
    last_end_ = tok_.End();
    if (has_peek_) {
      tok_ = std::move(peek_);
      has_peek_ = false;
    } else {
      lex_.Next(tok_);
      CheckLexError(tok_);
    }
  }

  // Scans one token ahead while tok_ stays in place. There is room for one such token, and a lexer
  // error in it is raised at once, before the parser has judged tok_.
  const Token& PeekToken() {
    if (!has_peek_) {
      lex_.Next(peek_);
      has_peek_ = true;
      CheckLexError(peek_);
    }
    return peek_;
  }

  // The range runs from the start of the bad token to the end of the text. That start comes from
  // the lexer, so the check has to follow the scan directly, before another token moves it.
  void CheckLexError(const Token& t) {
    if (t.type == TokenType::kError) {
      Fail(PositionRange{lex_.start(), static_cast<int>(input_.size())}, t.message);
    }
  }

  // "unexpected <token>[ in <context>][, expected <expected>]" at the current token. Syntax
  // errors inside an aggregation's arguments name the aggregation, as Prometheus's grammar does.
  [[noreturn]] void Unexpected(std::string_view context, std::string_view expected) {
    // For sum(a b) the current token is b and aggregations_ is 1, so the message reads: unexpected
    // identifier "b" in aggregation. A context given by the caller takes precedence.
    std::string msg = "unexpected " + DescribeToken(tok_);
    if (context.empty() && aggregations_ > 0) context = "aggregation";
    if (!context.empty()) {
      msg += " in ";
      msg += context;
    }
    if (!expected.empty()) {
      msg += ", expected ";
      msg += expected;
    }
    Fail(Range(tok_), std::move(msg));
  }

  // Measures the tree, not the call stack: a chain like a+b+c+d grows it in ParseBinary's loop
  // while the recursion stays flat. CheckAST descends the finished tree recursively and relies on
  // this bound.
  void CheckDepth(int depth, int pos) {
    if (depth > kMaxDepth) {
      Fail(At(pos),
           "expression nests too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
    }
  }

  // Counts one parser frame for as long as it lives, so the count falls on a normal return as well
  // as during unwinding. It stops input such as a long run of opening parentheses, where no tree
  // exists yet for CheckDepth to measure.
  struct RecursionGuard {
    explicit RecursionGuard(Parser* p) : p_(p) {
      // Up to two parser frames per tree level (an operand and its operator, say).
      if (++p_->recursion_ > 2 * kMaxDepth + 8) {
        // Throwing from a constructor skips the destructor, so recursion_ stays raised; the parse
        // is over by then.
        p_->Fail(At(p_->tok_.pos), "expression nests too deeply (more than " +
                                       std::to_string(kMaxDepth) + " levels)");
      }
    }
    ~RecursionGuard() { p_->recursion_--; }
    Parser* p_;
  };

  // Whether the current token can be a duration: a duration, or in the Prometheus 3 language
  // a number of seconds.
  bool AtDuration() const {
    return tok_.type == TokenType::kDuration || (p3_ && tok_.type == TokenType::kNumber);
  }

  // Ranges, steps and offsets get their value here, and none of them may be zero. Other methods
  // depend on that: a stored zero can stand for an offset or step that was not given.
  base::Duration DurationOf(const Token& t) {
    base::Duration d{0};
    if (t.type == TokenType::kNumber) {
      d = SecondsOf(t);
    } else {
      auto parsed = ParseDuration(t.val);
      if (!parsed.ok()) Fail(Range(t), parsed.error().Message());
      d = *parsed;
    }
    // Catches 0s and also numbers that shrink to nothing, such as 0.0001, which SecondsOf cuts to
    // 0 ms.
    if (d.count() == 0) Fail(Range(t), "duration must be greater than 0");
    return d;
  }

  // A number of seconds written as a duration (x[90], offset 1.5).
  base::Duration SecondsOf(const Token& t) {
    double v = NumberOf(t);
    if (std::isnan(v) || v < 0) Fail(Range(t), "duration must be greater than 0");
    // Rounded to whole nanoseconds before the cut to milliseconds, so a product that lands just
    // below a whole millisecond does not lose one. 1.5 becomes 1.5e9 ns, then 1500 ms.
    double ns = std::round(v * 1e9);
    // As a double the limit is 2^63, so what passes fits the int64 cast below. An infinite value
    // fails the comparison too.
    if (!(ns < 9223372036854775807.0)) Fail(Range(t), "duration out of range");
    // Whole milliseconds, as every duration of the language.
    int64_t ms = static_cast<int64_t>(ns) / 1000000;
    return base::Duration(ms * 1000000);
  }

  // Integers are tried first, since ParseGoInt is the one that knows 0x1F and octal 010. What it
  // cannot read goes to ParseGoFloat, such as 1.5, 1e3, Inf or 08, which comes out as 8.
  double NumberOf(const Token& t) {
    std::string_view text = t.val;
    std::string digits;
    if (p3_ && text.find('_') != std::string_view::npos) {
      // The lexer let only underscores between two digits through.
      for (char c : text) {
        if (c != '_') digits.push_back(c);
      }
      // text now views digits, which is why digits is declared outside this block. The error below
      // still quotes the number as it was written.
      text = digits;
    }
    int64_t n;
    if (ParseGoInt(text, &n)) return static_cast<double>(n);
    double f = 0;
    std::string reason = ParseGoFloat(text, &f);
    if (!reason.empty()) {
      Fail(Range(t), "error parsing number: strconv.ParseFloat: parsing " + base::Quote(t.val) +
                         ": " + reason);
    }
    return f;
  }

  // The name of a quoted metric or label name token; empty or invalid UTF-8 names are refused.
  std::string QuotedName(const Token& t) {
    // Checked after decoding, since an escape can produce what the source text does not show:
    // "\xff" is one byte that is not valid UTF-8.
    std::string name = UnquoteString(t.val);
    std::string_view reason = InvalidNameReason(name);
    if (!reason.empty()) Fail(Range(t), std::string(reason));
    return name;
  }

  // Binary expressions by precedence climbing; ^ is right-associative, the others left.
  Node ParseBinary(int min_prec) {
    // min_prec is the weakest level this call may take. In 1-2*3 the call for the right side of -
    // runs at level 5, takes the * and returns 2*3. In 1-2-3 it leaves the second -, at level 4,
    // to this loop, which applies it to (1-2).
    RecursionGuard guard(this);
    Node lhs = ParseUnary();
    for (;;) {
      BinaryOp op;
      int prec;
      if (!BinaryOpOf(tok_.type, &op, &prec) || prec < min_prec) break;
      auto be = std::make_unique<BinaryExpr>();
      be->op = op;
      Advance();
      VectorMatching vm;
      // bool has to come before on or ignoring. It is accepted after any operator here, and
      // CheckAST refuses it where the operator is not a comparison.
      if (tok_.type == TokenType::kBool) {
        be->return_bool = true;
        Advance();
      }
      if (tok_.type == TokenType::kOn || tok_.type == TokenType::kIgnoring) {
        vm.on = tok_.type == TokenType::kOn;
        Advance();
        vm.matching_labels = ParseGroupingLabels();
        if (tok_.type == TokenType::kGroupLeft || tok_.type == TokenType::kGroupRight) {
          vm.card = tok_.type == TokenType::kGroupLeft ? VectorMatchCardinality::kManyToOne
                                                       : VectorMatchCardinality::kOneToMany;
          Advance();
          // A parenthesis at this point opens the label list, so group_left (b) reads b as a label
          // and not as the operand. Without a list the operand must follow directly.
          if (tok_.type == TokenType::kLeftParen) {
            vm.include = ParseGroupingLabels();
          } else if (!CanStartExpr(tok_.type, p3_)) {
            Unexpected("grouping opts", "\"(\"");
          }
        }
      }
      // Set even between two numbers, since the operand types are not settled yet; CheckAST drops
      // it unless both sides are vectors.
      be->vector_matching = std::move(vm);
      // Passing prec itself lets ^ take another ^ on its right, so 2^3^2 is 2^(3^2). With prec + 1
      // an operator of the same level is left to this loop.
      Node rhs = ParseBinary(op == BinaryOp::kPow ? prec : prec + 1);
      // Both ranges must be read before the operands are moved into the node below.
      be->pos_range = PositionRange{lhs.e->pos_range.start, rhs.e->pos_range.end};
      int depth = std::max(lhs.depth, rhs.depth) + 1;
      CheckDepth(depth, be->pos_range.start);
      be->lhs = std::move(lhs.e);
      be->rhs = std::move(rhs.e);
      lhs = Node{std::move(be), depth};
    }
    return lhs;
  }

  // A sign applies to everything up to the next operator weaker than ^; on a number literal it
  // folds into the literal.
  Node ParseUnary() {
    if (tok_.type == TokenType::kAdd || tok_.type == TokenType::kSub) {
      RecursionGuard guard(this);
      Token op = tok_;
      Advance();
      // An operand at the level of ^ makes -2^2 mean -(2^2), while in -2*3 the operand ends before
      // the * and the sign applies to the 2 alone.
      Node operand = ParseBinary(kPrecPow);
      // Folds a bare literal: -1 is the number -1, and a second sign in front turns it back. -(1)
      // and -2^2 stay unary expressions.
      if (auto* nl = operand.e->As<NumberLiteral>()) {
        if (op.type == TokenType::kSub) nl->value *= -1;
        nl->pos_range.start = op.pos;
        return operand;
      }
      auto u = std::make_unique<UnaryExpr>();
      u->op = op.type == TokenType::kSub ? UnaryOp::kSub : UnaryOp::kAdd;
      u->pos_range = PositionRange{op.pos, operand.e->pos_range.end};
      u->expr = std::move(operand.e);
      CheckDepth(operand.depth + 1, op.pos);
      return Node{std::move(u), operand.depth + 1};
    }
    // Postfix parts bind closer than a sign or ^: in -a offset 5m the offset belongs to a.
    return ParsePostfix(ParsePrimary());
  }

  // Picks the construct by the current token and looks one token further only where a word may
  // open a call or an aggregation or simply name a metric.
  Node ParsePrimary() {
    switch (tok_.type) {
      case TokenType::kNumber: {
        auto nl = std::make_unique<NumberLiteral>(NumberOf(tok_));
        nl->pos_range = Range(tok_);
        Advance();
        return Node{std::move(nl), 1};
      }
      case TokenType::kDuration: {
        // In the 2.42 language a duration is no operand; leaving the switch leads to the error at
        // the bottom.
        if (!p3_) break;
        // A duration where a number is expected: its number of seconds.
        auto d = ParseDuration(tok_.val);
        if (!d.ok()) Fail(Range(tok_), d.error().Message());
        // 5m is 3e11 ns, giving the number 300. Zero is accepted, as DurationOf is not involved.
        auto nl = std::make_unique<NumberLiteral>(static_cast<double>(d->count()) / 1e9);
        nl->pos_range = Range(tok_);
        Advance();
        return Node{std::move(nl), 1};
      }
      case TokenType::kString: {
        auto sl = std::make_unique<StringLiteral>(UnquoteString(tok_.val));
        sl->pos_range = Range(tok_);
        Advance();
        return Node{std::move(sl), 1};
      }
      case TokenType::kLeftParen: {
        RecursionGuard guard(this);
        int start = tok_.pos;
        Advance();
        Node inner = ParseBinary(0);
        if (tok_.type != TokenType::kRightParen) Unexpected("", "");
        auto pe = std::make_unique<ParenExpr>();
        // tok_ is still the closing parenthesis, so the range takes in both of them. Advance has
        // to wait until its end has been read.
        pe->pos_range = PositionRange{start, tok_.End()};
        pe->expr = std::move(inner.e);
        CheckDepth(inner.depth + 1, start);
        Advance();
        return Node{std::move(pe), inner.depth + 1};
      }
      case TokenType::kLeftBrace:
        return Node{ParseVectorSelector(), 1};
      case TokenType::kIdentifier:
        // A name followed by a parenthesis is a call, otherwise a selector. kMetricIdentifier does
        // not come this way, so a name of that type cannot be called as a function.
        if (PeekToken().type == TokenType::kLeftParen) return ParseCall();
        return Node{ParseVectorSelector(), 1};
      default:
        break;
    }
    if (IsAggregatorToken(tok_.type)) {
      // Aggregator names are not reserved: sum(x) and sum by (a) (x) aggregate, whereas sum + 1
      // reads a metric called sum.
      TokenType next = PeekToken().type;
      if (next == TokenType::kLeftParen || next == TokenType::kBy || next == TokenType::kWithout) {
        return ParseAggregate();
      }
    }
    if (IsMetricIdentifierToken(tok_.type)) return Node{ParseVectorSelector(), 1};
    Unexpected("", "");
  }

  // `[range]`, `[range:step]`, `offset d` and `@ t` after an expression, in any number.
  Node ParsePostfix(Node n) {
    // Loops because modifiers may follow one another, as in a[5m] offset 1m @ 10. Unfit targets
    // are refused by the methods called here or later by CheckAST.
    for (;;) {
      if (tok_.type == TokenType::kLeftBracket) {
        n = ParseRangeOrSubquery(std::move(n));
      } else if (tok_.type == TokenType::kOffset) {
        ParseOffset(*n.e);
      } else if (tok_.type == TokenType::kAt) {
        ParseAt(*n.e);
      } else {
        return n;
      }
    }
  }

  Node ParseRangeOrSubquery(Node n) {
    Token lb = tok_;
    Advance();
    if (!AtDuration()) Unexpected("subquery selector", "duration");
    base::Duration range = DurationOf(tok_);
    Advance();
    if (tok_.type == TokenType::kRightBracket) {
      // A bracket closed right after the duration makes a range selector, which wraps a vector
      // selector and nothing else. An offset goes after the bracket, as in x[5m] offset 1m.
      auto* vs = n.e->As<VectorSelector>();
      const char* msg = nullptr;
      if (vs == nullptr) {
        msg = "ranges only allowed for vector selectors";
      } else if (vs->original_offset.count() != 0) {
        msg = "no offset modifiers allowed before range";
      } else if (vs->timestamp.has_value()) {
        msg = "no @ modifiers allowed before range";
      }
      if (msg != nullptr) Fail(PositionRange{lb.pos, tok_.End()}, msg);
      auto ms = std::make_unique<MatrixSelector>();
      ms->pos_range = PositionRange{n.e->pos_range.start, tok_.End()};
      ms->range = range;
      // Ownership passes from the general pointer to the typed one. The cast holds because vs was
      // found non-null, and the source range had to be taken from n.e before this release.
      ms->vector_selector.reset(static_cast<VectorSelector*>(n.e.release()));
      Advance();
      return Node{std::move(ms), 2};
    }
    if (tok_.type != TokenType::kColon) Unexpected("subquery or range", "\":\" or \"]\"");
    Advance();
    // Stays 0 when the step is left out, as in x[5m:]. A written step cannot be 0, because
    // DurationOf refuses it.
    base::Duration step{0};
    if (AtDuration()) {
      step = DurationOf(tok_);
      Advance();
      if (tok_.type != TokenType::kRightBracket) Unexpected("subquery selector", "\"]\"");
    } else if (tok_.type != TokenType::kRightBracket) {
      Unexpected("subquery selector", "duration or \"]\"");
    }
    auto sq = std::make_unique<SubqueryExpr>();
    sq->pos_range = PositionRange{n.e->pos_range.start, tok_.End()};
    sq->range = range;
    sq->step = step;
    sq->expr = std::move(n.e);
    CheckDepth(n.depth + 1, sq->pos_range.start);
    Advance();
    return Node{std::move(sq), n.depth + 1};
  }

  // Writes into the node already built instead of wrapping it, so the tree gets no deeper. tok_
  // stays on the duration until the end, since the node's source range is extended to cover it.
  void ParseOffset(Expr& e) {
    Advance();
    bool negative = false;
    if (tok_.type == TokenType::kSub) {
      negative = true;
      Advance();
    }
    if (!AtDuration()) Unexpected("offset", "duration");
    base::Duration d = DurationOf(tok_);
    if (negative) d = -d;
    base::Duration* offset = nullptr;
    if (auto* vs = e.As<VectorSelector>()) {
      offset = &vs->original_offset;
    } else if (auto* ms = e.As<MatrixSelector>()) {
      // For a range selector the value goes to the selector inside it, while the source range
      // extended below is that of the whole.
      offset = &ms->vector_selector->original_offset;
    } else if (auto* sq = e.As<SubqueryExpr>()) {
      offset = &sq->original_offset;
    } else {
      Fail(e.pos_range,
           "offset modifier must be preceded by an instant vector selector or range vector "
           "selector or a subquery");
    }
    // A count of 0 means not yet set, which works because DurationOf lets no zero through. a
    // offset 5m offset 1m fails here.
    if (offset->count() != 0) Fail(e.pos_range, "offset may not be set multiple times");
    *offset = d;
    e.pos_range.end = tok_.End();
    Advance();
  }

  // Points at the two fields of a node that @ can fill. ParseAt sets one of them, not both.
  struct AtTarget {
    std::optional<int64_t>* timestamp;
    StartOrEnd* start_or_end;
  };

  // Finds where @ stores its value, looking through a range selector to the selector inside. Both
  // fields are tested, so @ 10 @ start() is refused just like two timestamps.
  AtTarget AtModifierVars(Expr& e) {
    AtTarget t{nullptr, nullptr};
    if (auto* vs = e.As<VectorSelector>()) {
      t = {&vs->timestamp, &vs->start_or_end};
    } else if (auto* ms = e.As<MatrixSelector>()) {
      t = {&ms->vector_selector->timestamp, &ms->vector_selector->start_or_end};
    } else if (auto* sq = e.As<SubqueryExpr>()) {
      t = {&sq->timestamp, &sq->start_or_end};
    } else {
      Fail(e.pos_range,
           "@ modifier must be preceded by an instant vector selector or range vector selector "
           "or a subquery");
    }
    if (t.timestamp->has_value() || *t.start_or_end != StartOrEnd::kNone) {
      Fail(e.pos_range, "@ <timestamp> may not be set multiple times");
    }
    return t;
  }

  void ParseAt(Expr& e) {
    Advance();
    if (tok_.type == TokenType::kStart || tok_.type == TokenType::kEnd) {
      // No time is computed here: the node records which end was meant.
      StartOrEnd which = tok_.type == TokenType::kStart ? StartOrEnd::kStart : StartOrEnd::kEnd;
      Advance();
      if (tok_.type != TokenType::kLeftParen) Unexpected("@", "timestamp");
      Advance();
      if (tok_.type != TokenType::kRightParen) Unexpected("@", "timestamp");
      AtTarget t = AtModifierVars(e);
      *t.start_or_end = which;
      e.pos_range.end = tok_.End();
      Advance();
      return;
    }
    double sign = 1;
    if (tok_.type == TokenType::kAdd || tok_.type == TokenType::kSub) {
      if (tok_.type == TokenType::kSub) sign = -1;
      Advance();
    }
    if (tok_.type != TokenType::kNumber) Unexpected("@", "timestamp");
    // The limits tested next are those of int64 applied to seconds; milliseconds have their own
    // test below. NaN and infinity can arrive as number tokens.
    double ts = sign * NumberOf(tok_);
    if (std::isinf(ts) || std::isnan(ts) || ts >= 9223372036854775807.0 ||
        ts <= -9223372036854775808.0) {
      // Room for %f of the largest double, which has 309 digits before the point.
      char buf[400];
      if (std::isnan(ts)) {
        std::snprintf(buf, sizeof buf, "NaN");
      } else if (std::isinf(ts)) {
        std::snprintf(buf, sizeof buf, ts > 0 ? "+Inf" : "-Inf");
      } else {
        std::snprintf(buf, sizeof buf, "%f", ts);
      }
      Fail(e.pos_range, std::string("timestamp out of bounds for @ modifier: ") + buf);
    }
    double ms = std::round(ts * 1000);
    int64_t timestamp =
        std::numeric_limits<int64_t>::min();  // the value an overflowing conversion gives
    // Converting a double that does not fit int64 is undefined in C++, so it is done only in
    // range. @ -1.5 gives -1500, while 1e16 seconds passes the earlier test but makes 1e19 ms, and
    // the minimum set above is kept.
    if (ms >= -9223372036854775808.0 && ms < 9223372036854775808.0) {
      timestamp = static_cast<int64_t>(ms);
    }
    // Called after the number has been checked, so a timestamp out of bounds is reported before an
    // unfit target.
    AtTarget t = AtModifierVars(e);
    *t.timestamp = timestamp;
    e.pos_range.end = tok_.End();
    Advance();
  }

  // `(a, b, c)`: labels of by/without/on/ignoring/group_left/group_right. A trailing comma is
  // allowed; `()` gives an empty list.
  std::vector<std::string> ParseGroupingLabels() {
    if (tok_.type != TokenType::kLeftParen) Unexpected("grouping opts", "\"(\"");
    Advance();
    std::vector<std::string> labels;
    if (tok_.type == TokenType::kRightParen) {
      Advance();
      return labels;
    }
    for (;;) {
      // Quoted labels belong to the Prometheus 3 language; in the other one a string ends in the
      // label error below.
      if (p3_ && tok_.type == TokenType::kString) {
        labels.push_back(QuotedName(tok_));
      } else if (!IsMaybeLabelToken(tok_.type) || !IsLabelName(tok_.val)) {
        Unexpected("grouping opts", "label");
      } else {
        // The text is kept as written, so a keyword used as a label keeps its letter case.
        labels.emplace_back(tok_.val);
      }
      Advance();
      if (tok_.type == TokenType::kComma) {
        Advance();
        // Ends a list like (a,). A comma with no label before it, as in (,), fails the label test
        // instead.
        if (tok_.type == TokenType::kRightParen) break;
        continue;
      }
      if (tok_.type == TokenType::kRightParen) break;
      Unexpected("grouping opts", "\",\" or \")\"");
    }
    // Passing the closing parenthesis also sets last_end_ to its end, which ParseAggregate reads.
    Advance();
    return labels;
  }

  // `( args )` of a function call or an aggregation; leaves the closing ")" as the current
  // token, so that the caller's checks come before anything after it is read.
  std::vector<Node> ParseCallBody() {
    // tok_ is "(".
    Advance();
    std::vector<Node> args;
    // Whether an empty list is allowed is decided later, by CheckAggregateArgs or CheckAST.
    if (tok_.type == TokenType::kRightParen) return args;
    for (;;) {
      args.push_back(ParseBinary(0));
      if (tok_.type == TokenType::kComma) {
        Token comma = tok_;
        Advance();
        // Tested here so that f(a,) is reported at the comma and not at the parenthesis after it.
        if (!CanStartExpr(tok_.type, p3_)) {
          Fail(Range(comma), "trailing commas not allowed in function call args");
        }
        continue;
      }
      if (tok_.type == TokenType::kRightParen) break;
      Unexpected("", "");
    }
    return args;
  }

  Node ParseCall() {
    RecursionGuard guard(this);
    // Copied because tok_ is overwritten while the arguments are read.
    Token name = tok_;
    Advance();  // now "("
    std::vector<Node> args = ParseCallBody();
    // The lookup waits until the arguments are parsed, so a syntax error or an unknown function
    // inside them is reported before this name. The number and types of arguments are left to
    // CheckAST.
    const Function* fn = GetFunction(name.val);
    // A function marked newer counts as unknown in the 2.42 language unless the options enable it.
    if (fn != nullptr && fn->newer && !p3_ && !options_.enable_newer_functions) fn = nullptr;
    if (fn == nullptr) Fail(Range(name), "unknown function with name " + base::Quote(name.val));
    auto call = std::make_unique<Call>();
    call->func = fn;
    call->pos_range = PositionRange{name.pos, tok_.End()};
    Advance();
    int depth = 1;
    call->args.reserve(args.size());
    for (Node& a : args) {
      depth = std::max(depth, a.depth + 1);
      call->args.push_back(std::move(a.e));
    }
    CheckDepth(depth, name.pos);
    return Node{std::move(call), depth};
  }

  // Reads both orders, sum by (a) (x) and sum(x) by (a). On either path CheckAggregateArgs has
  // passed before args is indexed at the end.
  Node ParseAggregate() {
    RecursionGuard guard(this);
    Token op_tok = tok_;
    AggregateOp op = AggregateOp::kSum;
    AggregateOpOf(op_tok.type, &op);
    auto agg = std::make_unique<AggregateExpr>();
    agg->op = op;
    Advance();
    // Makes Unexpected name the aggregation while its parts are read; a count and not a flag,
    // since aggregations nest. It is lowered when the body ends, before the closing parenthesis is
    // passed, so that what follows is not described as part of it.
    aggregations_++;
    std::vector<Node> args;
    bool modifier_first = tok_.type == TokenType::kBy || tok_.type == TokenType::kWithout;
    if (modifier_first) {
      agg->without = tok_.type == TokenType::kWithout;
      Advance();
      agg->grouping = ParseGroupingLabels();
      if (tok_.type != TokenType::kLeftParen) Unexpected("", "");
      args = ParseCallBody();
      aggregations_--;
      agg->pos_range = PositionRange{op_tok.pos, tok_.End()};
      // Runs while tok_ is still the closing parenthesis, so a wrong number of arguments is
      // reported before the text after it is read.
      CheckAggregateArgs(*agg, args);
      Advance();
    } else {
      args = ParseCallBody();
      aggregations_--;
      agg->pos_range = PositionRange{op_tok.pos, tok_.End()};
      // In this order the next token has to be read before the check, because a by or without
      // clause may follow and belongs to the reported range.
      Advance();
      if (tok_.type == TokenType::kBy || tok_.type == TokenType::kWithout) {
        agg->without = tok_.type == TokenType::kWithout;
        Advance();
        agg->grouping = ParseGroupingLabels();
        // ParseGroupingLabels has moved past its closing parenthesis, so tok_ is already too far
        // on; last_end_ is where the clause ended.
        agg->pos_range.end = last_end_;
      }
      CheckAggregateArgs(*agg, args);
    }
    size_t desired = AggregateOpHasParam(op) ? 2 : 1;
    int depth = 1;
    for (Node& a : args) depth = std::max(depth, a.depth + 1);
    CheckDepth(depth, op_tok.pos);
    // For topk(5, x) desired is 2, so param takes the 5 and expr takes args[1]; for sum(x) expr is
    // args[0].
    if (desired == 2) agg->param = std::move(args[0].e);
    agg->expr = std::move(args[desired - 1].e);
    return Node{std::move(agg), depth};
  }

  // Compares the number of arguments; their types wait for CheckAST. The test for an empty list
  // comes first to give sum() its own message.
  void CheckAggregateArgs(const AggregateExpr& agg, const std::vector<Node>& args) {
    if (args.empty()) Fail(agg.pos_range, "no arguments for aggregate expression provided");
    size_t desired = AggregateOpHasParam(agg.op) ? 2 : 1;
    if (args.size() != desired) {
      Fail(agg.pos_range,
           base::Sprintf("wrong number of arguments for aggregate expression provided, expected "
                         "%d, got %d",
                         static_cast<int>(desired), static_cast<int>(args.size())));
    }
  }

  // `name`, `name{matchers}` or `{matchers}`.
  std::unique_ptr<VectorSelector> ParseVectorSelector() {
    auto vs = std::make_unique<VectorSelector>();
    // Without braces the selector ends where its name ends; with them end moves to the closing
    // brace.
    int start = tok_.pos;
    int end = tok_.End();
    if (tok_.type != TokenType::kLeftBrace) {
      vs->name = std::string(tok_.val);
      Advance();
    }
    if (tok_.type == TokenType::kLeftBrace) {
      Advance();
      for (;;) {
        // Testing for the brace at the top of the loop is what allows {} and a trailing comma, as
        // in {a="b",}.
        if (tok_.type == TokenType::kRightBrace) break;
        std::string label_name;
        Token label = tok_;
        if (p3_ && tok_.type == TokenType::kString) {
          label_name = QuotedName(tok_);
          Advance();
          // What follows the string decides its role: a comma or brace makes {"service.name"} a
          // metric name, and an operator makes it a label name.
          if (tok_.type == TokenType::kComma || tok_.type == TokenType::kRightBrace) {
            // A quoted string alone names the metric.
            if (!vs->name.empty()) {
              Fail(PositionRange{start, tok_.End()},
                   "metric name must not be set twice: " + base::Quote(vs->name) + " or " +
                       base::Quote(label_name));
            }
            vs->name = std::move(label_name);
            if (tok_.type == TokenType::kComma) Advance();
            continue;
          }
        } else if (tok_.type != TokenType::kIdentifier) {
          Unexpected("label matching", "identifier or \"}\"");
        } else {
          label_name = std::string(tok_.val);
          Advance();
        }
        MatchType type;
        switch (tok_.type) {
          case TokenType::kEql:
            type = MatchType::kEqual;
            break;
          case TokenType::kNeq:
            type = MatchType::kNotEqual;
            break;
          case TokenType::kEqlRegex:
            type = MatchType::kRegexp;
            break;
          case TokenType::kNeqRegex:
            type = MatchType::kNotRegexp;
            break;
          default:
            // Does not return, so type is set whenever the switch is left.
            Unexpected("label matching", "label matching operator");
        }
        Advance();
        if (tok_.type != TokenType::kString) Unexpected("label matching", "string");
        auto m = LabelMatcher::New(type, std::move(label_name), UnquoteString(tok_.val));
        // New refuses a pattern that does not compile; the range covers label, operator and value.
        if (!m.ok()) Fail(PositionRange{label.pos, tok_.End()}, m.error().Message());
        vs->label_matchers.push_back(std::move(*m));
        Advance();
        if (tok_.type == TokenType::kComma) {
          Advance();
          continue;
        }
        if (tok_.type == TokenType::kRightBrace) break;
        Unexpected("label matching", "\",\" or \"}\"");
      }
      end = tok_.End();
      Advance();
    }
    if (!vs->name.empty()) {
      // Must stay last: CheckAST takes the final matcher of a named selector to be this one and
      // searches those before it for a second __name__. An equality matcher compiles no pattern
      // and cannot be refused, so the result is used unchecked.
      auto m = LabelMatcher::New(MatchType::kEqual, std::string(kMetricNameLabel), vs->name);
      vs->label_matchers.push_back(std::move(*m));
    }
    vs->pos_range = PositionRange{start, end};
    return vs;
  }

  // ---- type checks (after a successful parse) ----

  void ExpectType(const Expr& node, ValueType want, std::string_view context) {
    // Checks the subtree on the way, so an error inside it is reported before its type is
    // compared.
    ValueType t = CheckAST(node);
    if (t != want) {
      Fail(node.pos_range, "expected type " + std::string(DocumentedType(want)) + " in " +
                               std::string(context) + ", got " + std::string(DocumentedType(t)));
    }
  }

  // Works out where the operator stands from the gap between the operands: in 1 == 2 the left side
  // ends at 1, the blank is skipped, and the range is 2 to 5. Modifiers and the blank before the
  // right side are included.
  PositionRange OperatorRange(const BinaryExpr& n) {
    int start = n.lhs->pos_range.end;
    while (start < static_cast<int>(input_.size()) &&
           (input_[start] == ' ' || input_[start] == '\t' || input_[start] == '\n' ||
            input_[start] == '\r')) {
      start++;
    }
    return PositionRange{start, n.rhs->pos_range.start};
  }

  // Checks a subtree from the bottom up and returns its type; since failures throw, a returned
  // type means that what lies below has passed. It also settles the vector matching of binary
  // expressions, so it has to run before a tree is handed out.
  ValueType CheckAST(const Expr& node) {
    ValueType typ = node.Type();
    switch (node.kind()) {
      case Expr::Kind::kAggregateExpr: {
        const auto& n = static_cast<const AggregateExpr&>(node);
        ExpectType(*n.expr, ValueType::kVector, "aggregation expression");
        if (n.op == AggregateOp::kTopk || n.op == AggregateOp::kBottomk ||
            n.op == AggregateOp::kQuantile || n.op == AggregateOp::kLimitk ||
            n.op == AggregateOp::kLimitRatio) {
          ExpectType(*n.param, ValueType::kScalar, "aggregation parameter");
        }
        if (n.op == AggregateOp::kCountValues) {
          ExpectType(*n.param, ValueType::kString, "aggregation parameter");
        }
        break;
      }
      case Expr::Kind::kBinaryExpr: {
        // The parser's own node: the checks may settle its vector matching.
        auto& n = const_cast<BinaryExpr&>(static_cast<const BinaryExpr&>(node));
        // Both sides come before the operator, so errors are reported for the left operand, then
        // the right, then this node.
        ValueType lt = CheckAST(*n.lhs);
        ValueType rt = CheckAST(*n.rhs);
        if (n.return_bool && !IsComparisonOperator(n.op)) {
          Fail(OperatorRange(n), "bool modifier can only be used on comparison operators");
        }
        // 1 > 2 has to be written 1 > bool 2; with a vector on either side bool is optional.
        if (IsComparisonOperator(n.op) && !n.return_bool && rt == ValueType::kScalar &&
            lt == ValueType::kScalar) {
          Fail(OperatorRange(n), "comparisons between scalars must use BOOL modifier");
        }
        // Set operators match many series to many. This must precede the cardinality test further
        // down, which would refuse one-to-one.
        if (IsSetOperator(n.op) && n.vector_matching &&
            n.vector_matching->card == VectorMatchCardinality::kOneToOne) {
          n.vector_matching->card = VectorMatchCardinality::kManyToMany;
        }
        if (n.vector_matching && n.vector_matching->on) {
          for (const auto& l1 : n.vector_matching->matching_labels) {
            for (const auto& l2 : n.vector_matching->include) {
              if (l1 == l2) {
                Fail(OperatorRange(n),
                     "label " + base::Quote(l1) + " must not occur in ON and GROUP clause at once");
              }
            }
          }
        }
        if (lt != ValueType::kScalar && lt != ValueType::kVector) {
          Fail(n.lhs->pos_range,
               "binary expression must contain only scalar and instant vector types");
        }
        if (rt != ValueType::kScalar && rt != ValueType::kVector) {
          Fail(n.rhs->pos_range,
               "binary expression must contain only scalar and instant vector types");
        }
        // With a scalar on one side there is nothing to match. Matching without labels is dropped
        // silently, whereas a + on(x) 1 names a label and is refused.
        if ((lt != ValueType::kVector || rt != ValueType::kVector) && n.vector_matching) {
          if (!n.vector_matching->matching_labels.empty()) {
            Fail(n.pos_range, "vector matching only allowed between instant vectors");
          }
          n.vector_matching.reset();
        } else if (IsSetOperator(n.op) && n.vector_matching) {
          // One-to-one was changed above, so what is caught next is group_left or group_right, as
          // in a and on(x) group_left b.
          auto card = n.vector_matching->card;
          if (card == VectorMatchCardinality::kOneToMany ||
              card == VectorMatchCardinality::kManyToOne) {
            Fail(n.pos_range,
                 "no grouping allowed for " + base::Quote(BinaryOpString(n.op)) + " operation");
          }
          if (card != VectorMatchCardinality::kManyToMany) {
            Fail(n.pos_range, "set operations must always be many-to-many");
          }
        }
        if ((lt == ValueType::kScalar || rt == ValueType::kScalar) && IsSetOperator(n.op)) {
          Fail(n.pos_range, "set operator " + base::Quote(BinaryOpString(n.op)) +
                                " not allowed in binary scalar expression");
        }
        break;
      }
      case Expr::Kind::kCall: {
        const auto& n = static_cast<const Call&>(node);
        const Function& f = *n.func;
        int nargs = static_cast<int>(f.arg_types.size());
        int got = static_cast<int>(n.args.size());
        std::string fname = base::Quote(f.name);
        // 0 asks for exactly the listed arguments. Otherwise the last listed type is optional:
        // with two types a variadic of 1 allows one or two arguments, and a negative value sets no
        // upper limit.
        if (f.variadic == 0) {
          if (nargs != got) {
            Fail(n.pos_range,
                 base::Sprintf("expected %d argument(s) in call to %s, got %d", nargs, fname, got));
          }
        } else {
          int na = nargs - 1;
          if (na > got) {
            Fail(n.pos_range,
                 base::Sprintf("expected at least %d argument(s) in call to %s, got %d", na, fname,
                               got));
          } else if (f.variadic > 0 && na + f.variadic < got) {
            Fail(n.pos_range, base::Sprintf("expected at most %d argument(s) in call to %s, got %d",
                                            na + f.variadic, fname, got));
          }
        }
        std::string context = "call to function " + fname;
        // info's second argument selects the labels to add: a selector, which may match the
        // empty value only ({k8s_cluster=~".*"}).
        const bool info_labels = f.name == "info" && got == 2;
        if (info_labels && n.args[1]->kind() != Expr::Kind::kVectorSelector) {
          Fail(n.args[1]->pos_range,
               "expected label selectors as the second argument to \"info\" function, got " +
                   std::string(DocumentedType(n.args[1]->Type())));
        }
        for (int i = 0; i < got; i++) {
          int k = i;
          // Arguments beyond the listed types are checked against the last one.
          if (k >= nargs) {
            if (f.variadic == 0) break;
            k = nargs - 1;
          }
          // Raised for this argument alone. It is known to be a plain selector, so the exception
          // does not reach into a nested expression.
          allow_empty_selector_ = info_labels && i == 1;
          ExpectType(*n.args[i], f.arg_types[k], context);
          allow_empty_selector_ = false;
        }
        break;
      }
      case Expr::Kind::kParenExpr:
        CheckAST(*static_cast<const ParenExpr&>(node).expr);
        break;
      case Expr::Kind::kUnaryExpr: {
        const auto& n = static_cast<const UnaryExpr&>(node);
        ValueType t = CheckAST(*n.expr);
        // Refuses strings and ranges, as in -"a" or -x[5m].
        if (t != ValueType::kScalar && t != ValueType::kVector) {
          Fail(n.pos_range,
               "unary expression only allowed on expressions of type scalar or instant vector, "
               "got " +
                   base::Quote(DocumentedType(t)));
        }
        break;
      }
      case Expr::Kind::kSubqueryExpr: {
        const auto& n = static_cast<const SubqueryExpr&>(node);
        ValueType t = CheckAST(*n.expr);
        // 1[5m:1m] parses, because brackets may follow any operand, and is refused here for its
        // type.
        if (t != ValueType::kVector) {
          Fail(n.pos_range, "subquery is only allowed on instant vector, got " +
                                std::string(ValueTypeName(t)) + " instead");
        }
        break;
      }
      case Expr::Kind::kMatrixSelector:
        CheckAST(*static_cast<const MatrixSelector&>(node).vector_selector);
        break;
      case Expr::Kind::kVectorSelector: {
        const auto& n = static_cast<const VectorSelector&>(node);
        if (!n.name.empty()) {
          // Stops before the last matcher, which ParseVectorSelector added for the name itself.
          // foo{__name__="bar"} is refused, whereas {__name__="bar"} has no name in front and
          // skips this loop.
          for (size_t i = 0; i + 1 < n.label_matchers.size(); i++) {
            const LabelMatcher& m = n.label_matchers[i];
            if (m.name() == kMetricNameLabel) {
              Fail(n.pos_range, "metric name must not be set twice: " + base::Quote(n.name) +
                                    " or " + base::Quote(m.value()));
            }
          }
          break;
        }
        // An absent label counts as empty, so a selector without a name needs a matcher that
        // rejects the empty value: {job!=""} passes, {job=~".*"} and {} do not.
        bool not_empty = false;
        for (const LabelMatcher& m : n.label_matchers) {
          if (!m.Matches("")) {
            not_empty = true;
            break;
          }
        }
        if (!not_empty && !allow_empty_selector_) {
          Fail(n.pos_range, "vector selector must contain at least one non-empty matcher");
        }
        break;
      }
      case Expr::Kind::kNumberLiteral:
      case Expr::Kind::kStringLiteral:
        break;
    }
    return typ;
  }

 public:
  // End offset of the last token consumed (the closing token of the construct just parsed).
  int last_end_ = 0;

 private:
  // A view: the caller's text must outlive the parser. Errors take their own copy.
  std::string_view input_;
  ParseOptions options_;
  // The Prometheus 3 language (else exactly Prometheus 2.42's).
  bool p3_;
  // Constructed from p3_, so p3_ has to be declared above it: members are initialised in order of
  // declaration.
  Lexer lex_;
  Token tok_;
  // Meaningful while has_peek_ is true.
  Token peek_;
  bool has_peek_ = false;
  // Filled by Fail, or by the entry points when memory runs out.
  std::vector<ParseErr> errors_;
  int recursion_ = 0;
  // Aggregations open around tok_; above 0 it changes the text Unexpected gives.
  int aggregations_ = 0;
  // Set while checking the label selector of info, which may match only empty values.
  bool allow_empty_selector_ = false;
};

}  // namespace

base::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& options) {
  // Declared outside the try block, since the handlers and the final return still use its errors.
  Parser p(input, options);
  try {
    // Success returns from here. Abort needs no work in its handler, because Fail stored the error
    // before throwing.
    return p.ParseTop();
  } catch (const Abort&) {
  } catch (const std::bad_alloc&) {
    // Memory can run out at any point, even while an error is being stored, so the list is emptied
    // and gets this one entry.
    p.errors().clear();
    ParseErr e;
    e.err = "out of memory";
    e.query = std::string(input);
    p.errors().push_back(std::move(e));
  }
  return base::Error::Make<ParseErrors>(std::move(p.errors()));
}

base::Result<std::vector<LabelMatcher>> ParseMetricSelector(std::string_view input,
                                                            const ParseOptions& options) {
  // Fails in the same way as ParseExpr, with a ParseErrors that holds one error.
  Parser p(input, options);
  try {
    return p.ParseSelectorTop();
  } catch (const Abort&) {
  } catch (const std::bad_alloc&) {
    p.errors().clear();
    ParseErr e;
    e.err = "out of memory";
    e.query = std::string(input);
    p.errors().push_back(std::move(e));
  }
  return base::Error::Make<ParseErrors>(std::move(p.errors()));
}

}  // namespace tarnix::promql
