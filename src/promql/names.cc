/*
 * Classifies names byte by byte with ASCII tests and appends them either as they are or through
 * base::AppendQuoted. The grouping-list rule is the classic label rule minus inf and nan; the
 * metric-name rule also takes colons and refuses six more words. InvalidNameReason is the separate
 * test for names that came from quotes.
 */
#include "promql/names.h"

#include "base/format.h"
#include "promql/utf8.h"

namespace tarnix::promql {
namespace {

bool IsLetter(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberWord(std::string_view name) {
  return EqualFoldASCII(name, "inf") || EqualFoldASCII(name, "nan");
}

}  // namespace

bool IsClassicLabelName(std::string_view name) {
  if (name.empty() || !IsLetter(name[0])) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c)) return false;
  }
  return true;
}

bool IsBareMetricName(std::string_view name) {
  // A digit may not come first: 5xx is refused, x5 and :rate pass.
  if (name.empty() || !(IsLetter(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != ':') return false;
  }
  // Words that never read as a metric name before braces.
  static constexpr std::string_view kReserved[] = {"bool",       "on",          "ignoring",
                                                   "group_left", "group_right", "atan2"};
  if (IsNumberWord(name)) return false;
  for (std::string_view w : kReserved) {
    if (EqualFoldASCII(name, w)) return false;
  }
  return true;
}

bool IsBareGroupingLabel(std::string_view name) {
  return IsClassicLabelName(name) && !IsNumberWord(name);
}

std::string_view InvalidNameReason(std::string_view name) {
  if (name.empty()) return "label name must not be empty";
  for (size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      i++;
      continue;
    }
    int w = 0;
    // The width matters: an error rune one byte wide marks an invalid byte, and other results are
    // stepped over.
    if (DecodeRune(name.substr(i), &w) == kRuneError && w == 1) {
      return "label name is not valid UTF-8";
    }
    i += w;
  }
  return "";
}

void AppendMatcherLabelName(std::string& out, std::string_view name) {
  if (IsClassicLabelName(name)) {
    out += name;
  } else {
    base::AppendQuoted(out, name);
  }
}

void AppendGroupingLabel(std::string& out, std::string_view name) {
  if (IsBareGroupingLabel(name)) {
    out += name;
  } else {
    base::AppendQuoted(out, name);
  }
}

// Folds word but not lower, so the order of arguments counts: ("ON", "on") is equal, ("on", "ON")
// is not.
bool EqualFoldASCII(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace tarnix::promql
