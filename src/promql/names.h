// Metric and label names in PromQL text: which names can be written bare and how the others
// are written. A name that is a classic identifier prints bare, exactly as older servers expect;
// any other name (dots, dashes, non-ASCII letters, a keyword where the grammar reads keywords)
// prints as a double-quoted string. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::promql {

// A classic label name: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsClassicLabelName(std::string_view name);
// A name that can stand bare before the braces of a selector: [a-zA-Z_:][a-zA-Z0-9_:]*, and not
// a word the lexer reads as something else there (inf, nan, bool, on, ignoring, group_left,
// group_right, atan2, in any letter case).
bool IsBareMetricName(std::string_view name);
// A name that can stand bare in a by/without/on/ignoring/group_left/group_right list: a
// classic label name other than inf and nan (in any letter case).
bool IsBareGroupingLabel(std::string_view name);

// Why a name read from quotes, a filter or a group-by key cannot name a label or metric: "" when
// it can (any non-empty valid UTF-8 text), else "label name must not be empty" or
// "label name is not valid UTF-8".
std::string_view InvalidNameReason(std::string_view name);

// Appends a label name as it stands in a matcher: bare when classic, else quoted.
void AppendMatcherLabelName(std::string& out, std::string_view name);
// Appends a label name as it stands in a grouping list: bare when IsBareGroupingLabel, else
// quoted.
void AppendGroupingLabel(std::string& out, std::string_view name);

// Case-insensitive equality of an ASCII word with a lower-case keyword.
bool EqualFoldASCII(std::string_view word, std::string_view lower);

}  // namespace tarnix::promql
