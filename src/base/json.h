// JSON helpers on nlohmann::json. JSON objects keep their keys in ascending byte order (the
// library's default std::map), which is the order the system's documents are written in.
// WriteJSON produces compact text in the form peers expect: HTML-sensitive characters and
// U+2028/U+2029 escaped, floats in the shortest round-trip form with the JSON exponent rules.
// Thread-safe (pure functions).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::base {

using JSON = nlohmann::json;

// The deepest nesting of arrays and objects that ParseJSON accepts. Settings, queries and
// frames nest a handful of levels; the limit keeps every later recursive walk of a parsed
// document (copies, comparisons, writers) far from the end of a thread's stack.
inline constexpr int kMaxJsonDepth = 1000;

// Parses a complete JSON text. Errors name what went wrong ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value"); a text nested deeper than
// kMaxJsonDepth is refused with "JSON nesting exceeds 1000 levels" before it is parsed.
Result<JSON> ParseJSON(std::string_view text);

struct JSONWriteOptions {
  bool escape_html = true;
};

// Compact JSON text of `value`, keys in ascending byte order.
std::string WriteJSON(const JSON& value, JSONWriteOptions options = {});
void AppendJSON(std::string& out, const JSON& value, JSONWriteOptions options = {});

// A JSON string literal for `s` (quotes included); invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// A JSON number for a finite float: shortest round trip, plain
// notation unless the exponent is below -6 or at least 21 (then 1e-07 is written 1e-7).
// bits is 32 for float32 values. Callers handle NaN and infinities.
void AppendJSONFloat(std::string& out, double v, int bits = 64);

// The name of a JSON value's type for messages: "string", "float64", "bool",
// "map[string]interface {}", "[]interface {}", "<nil>".
const char* JSONTypeName(const JSON& v);

}  // namespace tarnix::base
