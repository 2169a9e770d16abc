// Display configuration of a field (`FieldConfig`) and its supporting records: ConfFloat64,
// thresholds, value mappings, data links and the enum configuration, each with its JSON
// form. JSON objects are written compact, members in declaration order, empty members
// omitted unless a member is always written. Plain value types; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "data/field_type.h"

namespace tarnix::data {

// A float64 with its own JSON form: NaN and infinities encode as null; other values as the
// shortest round-trip decimal, plain when the decimal exponent is in [-4, 5]. null reads as
// negative infinity.
struct ConfFloat64 {
  double value = 0;
  ConfFloat64() = default;
  ConfFloat64(double v) : value(v) {}        // NOLINT: implicit by design
  operator double() const { return value; }  // NOLINT
  void AppendJSON(std::string& out) const;
  static base::Result<ConfFloat64> FromJSON(const base::JSON& j);
};

inline constexpr const char kThresholdsModeAbsolute[] = "absolute";
inline constexpr const char kThresholdsModePercentage[] = "percentage";

struct Threshold {
  ConfFloat64 value;  // always written
  std::string color;
  std::string state;
  void AppendJSON(std::string& out) const;
  // "value" is taken only when it is a number; an unknown key fails with
  // "unexpected field: <key>".
  static base::Result<Threshold> FromJSON(const base::JSON& j);
};

struct ThresholdsConfig {
  std::string mode;              // always written
  std::vector<Threshold> steps;  // always written
  void AppendJSON(std::string& out) const;
  static base::Result<ThresholdsConfig> FromJSON(const base::JSON& j);
};

struct ValueMappingResult {
  std::string text;
  std::string color;
  int64_t index = 0;
  bool operator==(const ValueMappingResult&) const = default;
};

// Maps values (as text) to results: {"type":"value","options":{...}}.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> options;
};
// {"type":"range","options":{"from":..,"to":..,"result":..}}.
struct RangeValueMapper {
  std::optional<ConfFloat64> from;
  std::optional<ConfFloat64> to;
  ValueMappingResult result;
};
// {"type":"special","options":{"match":..,"result":..}}.
struct SpecialValueMapper {
  std::string match;
  ValueMappingResult result;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

void AppendValueMappingsJSON(std::string& out, const ValueMappings& m);
// Dispatches on "type"; any other kind fails with "unknown mapping type: <type>".
base::Result<ValueMappings> ValueMappingsFromJSON(const base::JSON& j);

struct LinkTransformationConfig {
  std::string type;
  std::string field;
  std::string expression;
  std::string map_value;
};

struct TimeRange {
  Time from;
  Time to;
};

struct InternalDataLink {
  base::JSON query;  // omitted when null
  std::string datasource_uid;
  std::string datasource_name;
  base::JSON explore_panels_state;  // "panelsState", omitted when null
  std::vector<LinkTransformationConfig> transformations;
  std::optional<TimeRange> range;  // "timeRange"
};

struct DataLink {
  std::string title;
  bool target_blank = false;
  std::string url;
  std::optional<InternalDataLink> internal;
};

struct EnumFieldConfig {
  std::vector<std::string> text;  // always written
  std::vector<std::string> color;
  std::vector<std::string> icon;
  std::vector<std::string> description;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> enum_config;  // "enum"
};

struct FieldConfig {
  std::string display_name;
  std::string display_name_from_ds;
  std::string path;
  std::string description;
  std::optional<bool> filterable;
  std::optional<bool> writeable;
  std::string unit;
  std::optional<uint16_t> decimals;
  std::optional<ConfFloat64> min;
  std::optional<ConfFloat64> max;
  double interval = 0;
  ValueMappings mappings;
  std::optional<ThresholdsConfig> thresholds;
  std::map<std::string, base::JSON> color;
  std::vector<DataLink> links;
  std::string no_value;
  std::optional<FieldTypeConfig> type_config;  // "type"
  std::map<std::string, base::JSON> custom;

  FieldConfig& SetDecimals(uint16_t n) {
    decimals = n;
    return *this;
  }
  FieldConfig& SetMin(double v) {
    min = v;
    return *this;
  }
  FieldConfig& SetMax(double v) {
    max = v;
    return *this;
  }
  FieldConfig& SetFilterable(bool b) {
    filterable = b;
    return *this;
  }

  // The JSON object. Fails for values JSON cannot carry (a NaN interval, NaN in Custom).
  base::Error AppendJSON(std::string& out) const;
  // Appends the members without braces, each preceded by ',' unless *first (for records that
  // carry the config keys inline).
  base::Error AppendJSONMembers(std::string& out, bool* first) const;
  static base::Result<FieldConfig> FromJSON(const base::JSON& j);
  // Reads one member into this config; *known is false for a key that is not a config key.
  base::Error ReadJSONMember(const std::string& key, const base::JSON& value, bool* known);
};

}  // namespace tarnix::data
