// Label matchers of PromQL vector selectors: a label name, a match type (=, !=, =~, !~) and a
// value. Regular-expression matchers hold the compiled, fully anchored RE2 program of their
// value. LabelMatcher is an immutable value type; copies share the compiled program, and every
// method may be called from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace tarnix::promql {

// The label that holds a series' metric name.
inline constexpr std::string_view kMetricNameLabel = "__name__";

enum class MatchType { kEqual, kNotEqual, kRegexp, kNotRegexp };

// "=", "!=", "=~" or "!~".
std::string_view MatchTypeString(MatchType type);

class LabelMatcher {
 public:
  // Builds a matcher. For =~ and !~ the value must compile as a regular expression (RE2 syntax,
  // anchored at both ends); otherwise the compiler's error is returned, in the form
  // "error parsing regexp: missing closing ): `(a`".
  static base::Result<LabelMatcher> New(MatchType type, std::string name, std::string value);

  MatchType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

  // Whether a label value `v` satisfies the matcher (an absent label counts as "").
  bool Matches(std::string_view v) const;

  // The matcher as PromQL writes it: name, operator and the value quoted with backslash escapes,
  // e.g. job=~"api|web"; a name that is not a classic identifier is quoted too
  // ("service.name"="checkout").
  std::string String() const;
  void AppendTo(std::string& out) const;

  bool operator==(const LabelMatcher& other) const {
    return type_ == other.type_ && name_ == other.name_ && value_ == other.value_;
  }

 private:
  struct Regex;
  LabelMatcher(MatchType type, std::string name, std::string value,
               std::shared_ptr<const Regex> regex)
      : type_(type), name_(std::move(name)), value_(std::move(value)), regex_(std::move(regex)) {}

  MatchType type_;
  std::string name_;
  std::string value_;
  // The compiled pattern of a regular-expression matcher (null for = and !=).
  std::shared_ptr<const Regex> regex_;
};

}  // namespace tarnix::promql
