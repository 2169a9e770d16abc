#include "promql/matcher.h"

#include <re2/re2.h>

#include <vector>

#include "base/format.h"
#include "promql/names.h"
#include "promql/utf8.h"

namespace tarnix::promql {

// The compiled form of a regular-expression matcher. Patterns that are plain alternations of
// literal words (`api|web`), the most common kind in dashboards, are matched by comparison and
// need no RE2 program; everything else is compiled.
struct LabelMatcher::Regex {
  std::unique_ptr<RE2> re;
  // Set for literal alternations: the alternatives.
  bool literal = false;
  std::vector<std::string> alternatives;

  bool FullMatch(std::string_view v) const {
    if (literal) {
      for (const auto& a : alternatives) {
        if (a == v) return true;
      }
      return false;
    }
    return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), *re);
  }
};

namespace {

// Whether every byte is a printable ASCII character without a regular-expression meaning.
bool IsLiteralAlternation(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The error texts Prometheus servers give for RE2's error codes.
std::string_view GoErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

base::Error RegexpError(std::string_view code, std::string_view arg) {
  return base::Error::New("error parsing regexp: " + std::string(code) + ": `" + std::string(arg) +
                          "`");
}

// Constructs RE2 accepts that Prometheus servers refuse: the \C
// escape and the (?<name>...) group form. Refused here the same way.
base::Error GoOnlyRestrictions(std::string_view v) {
  bool in_class = false;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '\\') {
      if (i + 1 < v.size() && v[i + 1] == 'C' && !in_class) {
        return RegexpError("invalid escape sequence", "\\C");
      }
      i++;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < v.size() && v[i + 1] == '^') i++;
      if (i + 1 < v.size() && v[i + 1] == ']') i++;
      continue;
    }
    if (c == '(' && v.substr(i + 1, 2) == "?<") {
      return RegexpError("invalid or unsupported Perl syntax", "(?<");
    }
  }
  return base::Error();
}

// Whether some ")" of the pattern (outside classes and escapes) has no "(" before it.
bool HasUnmatchedCloseParen(std::string_view v) {
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '\\') {
      if (i + 1 < v.size() && v[i + 1] == 'Q') {
        // \Q...\E quotes everything up to \E (or the end).
        size_t end = v.find("\\E", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 1;
        continue;
      }
      i++;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < v.size() && v[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside the brackets.
        size_t end = v.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        in_class = false;
      }
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < v.size() && v[i + 1] == '^') i++;
      if (i + 1 < v.size() && v[i + 1] == ']') i++;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (--depth < 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view MatchTypeString(MatchType type) {
  switch (type) {
    case MatchType::kEqual:
      return "=";
    case MatchType::kNotEqual:
      return "!=";
    case MatchType::kRegexp:
      return "=~";
    case MatchType::kNotRegexp:
      return "!~";
  }
  return "?";
}

base::Result<LabelMatcher> LabelMatcher::New(MatchType type, std::string name, std::string value) {
  if (type != MatchType::kRegexp && type != MatchType::kNotRegexp) {
    return LabelMatcher(type, std::move(name), std::move(value), nullptr);
  }
  auto regex = std::make_shared<Regex>();
  if (IsLiteralAlternation(value)) {
    regex->literal = true;
    size_t start = 0;
    for (;;) {
      size_t bar = value.find('|', start);
      regex->alternatives.push_back(value.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else {
    if (base::Error err = GoOnlyRestrictions(value); !err.ok()) return err;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    std::string anchored = "^(?:" + value + ")$";
    auto re = std::make_unique<RE2>(anchored, options);
    if (!re->ok()) {
      std::string arg = re->error_arg();
      if (re->error_code() == RE2::ErrorMissingParen && arg.empty()) arg = anchored;
      if (re->error_code() == RE2::ErrorBadUTF8 && arg.empty()) {
        // The message names the text from the first invalid byte on.
        for (size_t i = 0; i < anchored.size();) {
          int w = 0;
          if (DecodeRune(std::string_view(anchored).substr(i), &w) == kRuneError && w == 1) {
            arg = anchored.substr(i);
            break;
          }
          i += w;
        }
      }
      return RegexpError(GoErrorText(re->error_code()), arg);
    }
    // Prometheus also parses the pattern on its own: a ")" that closes the anchoring group,
    // as in `a)|(b`, is refused.
    if (HasUnmatchedCloseParen(value)) return RegexpError("unexpected )", value);
    regex->re = std::move(re);
  }
  return LabelMatcher(type, std::move(name), std::move(value), std::move(regex));
}

bool LabelMatcher::Matches(std::string_view v) const {
  switch (type_) {
    case MatchType::kEqual:
      return v == value_;
    case MatchType::kNotEqual:
      return v != value_;
    case MatchType::kRegexp:
      return regex_->FullMatch(v);
    case MatchType::kNotRegexp:
      return !regex_->FullMatch(v);
  }
  return false;
}

void LabelMatcher::AppendTo(std::string& out) const {
  AppendMatcherLabelName(out, name_);
  out += MatchTypeString(type_);
  base::AppendQuoted(out, value_);
}

std::string LabelMatcher::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace tarnix::promql
