// Label sets of fields: a map from label name to label value, kept in ascending name order,
// with the text form, the FNV-1 fingerprint and the JSON form. Value type; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tarnix::data {

// A 64-bit label fingerprint; prints as 16 lower-case hexadecimal digits.
struct Fingerprint {
  uint64_t value = 0;
  std::string String() const;
  bool operator==(const Fingerprint&) const = default;
};

class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // name=value pairs sorted by name, joined by ", " (values not quoted); "" when empty.
  std::string String() const;
  // FNV-1 (64-bit) over the sorted names and values, each followed by 0xff; the offset basis
  // 0xcbf29ce484222325 for an empty set.
  data::Fingerprint Fingerprint() const;
  // Same size and every pair equal.
  bool Equals(const Labels& other) const { return *this == other; }
  // Every pair of `other` is in this set.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }

  // The JSON object (names ascending, values as strings); {} when empty.
  void AppendJSON(std::string& out) const;
  std::string ToJSON() const;
  // Reads a JSON object of string values (null reads as an empty set).
  static base::Result<Labels> FromJSON(const base::JSON& j);
};

}  // namespace tarnix::data
