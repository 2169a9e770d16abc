// The PromQL lexer: splits an expression text into tokens the way Prometheus's lexer does
// (same token boundaries, same error texts). It reads either the Prometheus 2.42 language or the
// Prometheus 3 one, which adds the limitk and limit_ratio keywords, underscores between the
// digits of a number (1_000) and plain numbers of seconds inside brackets ([300]). Internal to the
// parser, exposed for tests. A Lexer reads one text and is not thread-safe; the text must outlive
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::promql {

enum class TokenType : uint8_t {
  kEOF,
  kError,
  kIdentifier,
  kMetricIdentifier,
  kLeftParen,
  kRightParen,
  kLeftBrace,
  kRightBrace,
  kLeftBracket,
  kRightBracket,
  kComma,
  kEql,  // =
  kColon,
  kString,
  kNumber,
  kDuration,
  // Operators.
  kAdd,
  kDiv,
  kEqlc,  // ==
  kEqlRegex,
  kGte,
  kGtr,
  kLand,
  kLor,
  kLss,
  kLte,
  kLunless,
  kMod,
  kMul,
  kNeq,
  kNeqRegex,
  kPow,
  kSub,
  kAt,
  kAtan2,
  // Aggregators.
  kAvg,
  kBottomk,
  kCount,
  kCountValues,
  kGroup,
  kMax,
  kMin,
  kQuantile,
  kStddev,
  kStdvar,
  kSum,
  kLimitk,      // Prometheus 3 only
  kLimitRatio,  // Prometheus 3 only
  kTopk,
  // Keywords.
  kBool,
  kBy,
  kGroupLeft,
  kGroupRight,
  kIgnoring,
  kOffset,
  kOn,
  kWithout,
  // Preprocessors of the @ modifier.
  kStart,
  kEnd,
};

bool IsOperatorToken(TokenType t);
bool IsAggregatorToken(TokenType t);
bool IsKeywordToken(TokenType t);

struct Token {
  TokenType type = TokenType::kEOF;
  // Byte offset of the token in the text.
  int pos = 0;
  // The token's text; for kError the error message.
  std::string_view val;
  std::string message;  // storage of an error message

  int End() const { return pos + static_cast<int>(val.size()); }
};

// How Prometheus describes a token in "unexpected ..." messages: `"("`, `<op:+>`, `<by>`,
// `<aggr:sum>`, `identifier "foo"`, `number "1"`, `end of input`, ...
std::string DescribeToken(const Token& t);

class Lexer {
 public:
  explicit Lexer(std::string_view input, bool prometheus3 = false)
      : input_(input), prometheus3_(prometheus3) {}

  // The next token (comments are skipped). After kEOF or kError only kEOF follows.
  void Next(Token& out);
  // Offset of the start of the token being scanned (where a lexer error is reported).
  int start() const { return start_; }

 private:
  enum class State { kStatements, kDuration, kDone };
  static constexpr int32_t kEof = -1;

  int32_t NextRune();
  void Backup() { pos_ -= width_; }
  int32_t Peek();
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  // A run of digits where (in the Prometheus 3 language) single underscores may separate two
  // digits.
  void AcceptDigits(std::string_view digits);
  bool ScanNumber();
  bool AcceptRemainingDuration();

  void Emit(Token& out, TokenType t);
  void Errorf(Token& out, std::string message);

  // One scanning step: true when a token was produced.
  bool LexStatements(Token& out);
  bool LexInsideBraces(Token& out);
  bool LexDuration(Token& out);
  bool LexNumberOrDuration(Token& out);
  bool LexKeywordOrIdentifier(Token& out);
  bool LexIdentifier(Token& out);
  bool LexString(Token& out, int32_t quote);
  bool LexRawString(Token& out);
  // Scans one escape after a backslash; false (with the error set) when it is invalid.
  bool LexEscape(Token& out, int32_t quote);
  void SkipLineComment();
  void SkipSpaces();

  std::string_view input_;
  bool prometheus3_ = false;
  int pos_ = 0;
  int start_ = 0;
  int width_ = 0;
  State state_ = State::kStatements;
  int paren_depth_ = 0;
  bool brace_open_ = false;
  bool bracket_open_ = false;
  bool got_colon_ = false;
};

// A code point single-quoted with escapes ('a', '\n', '\u00a0', ...), used in lexer messages.
std::string QuoteRune(int32_t r);

}  // namespace tarnix::promql
