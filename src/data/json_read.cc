/*
 * Parses JSON text under a nesting limit and converts parsed values into C++ types. Both parsers
 * scan the text for depth before building anything. The readers share one contract: null succeeds
 * and leaves the output untouched, so callers set the default first, and a value of the wrong kind
 * returns a TypeError with the output unchanged.
 */
#include "data/json_read.h"

#include <cmath>

namespace tarnix::data::jsonread {

namespace {

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
base::Error CheckDepth(std::string_view text) {
  // Counts brackets still open, without pairing their kinds; malformed text is left to the parser.
  // Brackets inside strings do not count, so ["[["] reaches depth 1.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return base::Error::New("exceeded max depth");
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return {};
}

}  // namespace

base::Result<base::JSON> Parse(std::string_view text) {
  TARNIX_RETURN_IF_ERROR(CheckDepth(text));
  return base::ParseJSON(text);
}

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  TARNIX_RETURN_IF_ERROR(CheckDepth(text));
  // Messages for syntax errors come from the shared parser.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr,
                                                           /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // The ordered parse gives no message, so the text is parsed again just to obtain one; the
    // generic error covers text that the shared parser accepts.
    auto r = base::ParseJSON(text);
    if (!r.ok()) return r.error();
    return base::Error::New("invalid JSON");
  }
  return j;
}

base::Error TypeError(const base::JSON& got, std::string_view what) {
  const char* t = got.is_string()    ? "string"
                  : got.is_number()  ? "number"
                  : got.is_boolean() ? "bool"
                  : got.is_array()   ? "array"
                  : got.is_object()  ? "object"
                                     : "null";
  return base::Error::New("json: cannot unmarshal " + std::string(t) + " into " +
                          std::string(what));
}

base::Error Read(const base::JSON& j, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, "string");
  *out = j.get_ref<const std::string&>();
  return {};
}

base::Error Read(const base::JSON& j, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, "bool");
  *out = j.get<bool>();
  return {};
}

base::Error Read(const base::JSON& j, double* out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return TypeError(j, "float64");
  *out = j.get<double>();
  return {};
}

base::Error Read(const base::JSON& j, int64_t* out) {
  if (j.is_null()) return {};
  // Must come before the signed test, which also holds for unsigned values: 9223372036854775808
  // would otherwise be converted to a negative number.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(j, "int64");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    *out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Whole floats pass, so 1e3 reads as 1000 while 3.5 fails. The upper bound is exclusive
    // because it equals 2^63, one more than INT64_MAX, and casting it would overflow.
    if (d != std::trunc(d) || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
      return TypeError(j, "int64");
    }
    *out = static_cast<int64_t>(d);
    return {};
  }
  return TypeError(j, "int64");
}

base::Error ReadUint(const base::JSON& j, uint64_t max, uint64_t* out) {
  if (j.is_null()) return {};
  uint64_t u = 0;
  if (j.is_number_unsigned()) {
    u = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    int64_t i = j.get<int64_t>();
    if (i < 0) return TypeError(j, "unsigned integer");
    u = static_cast<uint64_t>(i);
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    // The bound here is 2^64, again exclusive, which keeps the cast below defined.
    if (d != std::trunc(d) || !(d >= 0 && d < 1.8446744073709552e19)) {
      return TypeError(j, "unsigned integer");
    }
    u = static_cast<uint64_t>(d);
  } else {
    return TypeError(j, "unsigned integer");
  }
  // Applies to all three number forms, and max itself is allowed.
  if (u > max) return TypeError(j, "unsigned integer");
  *out = u;
  return {};
}

base::Error Read(const base::JSON& j, std::vector<std::string>* out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return TypeError(j, "[]string");
  std::vector<std::string> v;
  for (const auto& e : j) {
    // Unlike a null list, a null element fails. Collecting into a local vector keeps *out intact
    // when a later element is bad.
    if (!e.is_string()) return TypeError(e, "string");
    v.push_back(e.get<std::string>());
  }
  *out = std::move(v);
  return {};
}

base::Error Read(const base::JSON& j, std::map<std::string, base::JSON>* out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, "map[string]any");
  // Earlier entries are replaced, not merged, and only once the type check has passed.
  out->clear();
  for (auto it = j.begin(); it != j.end(); ++it) out->emplace(it.key(), it.value());
  return {};
}

}  // namespace tarnix::data::jsonread
