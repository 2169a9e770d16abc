/*
 * Translates between field type numbers and their texts, and steps between the plain and nullable
 * member of a type pair. Both lookup directions share one table ordered by type number, and the
 * pair functions rest on plain types being odd. TSType reduces a type to its plain member before
 * choosing a text.
 */
#include "data/field_type.h"

#include "base/error.h"

namespace tarnix::data {

namespace {

// Entry i names type i + 1, so float64 (19) sits at index 18; reordering would change printed
// names and parsed types alike.
constexpr std::string_view kItemTypes[] = {
    "int8",      "*int8",      "int16",           "*int16",           "int32",   "*int32",
    "int64",     "*int64",     "uint8",           "*uint8",           "uint16",  "*uint16",
    "uint32",    "*uint32",    "uint64",          "*uint64",          "float32", "*float32",
    "float64",   "*float64",   "string",          "*string",          "bool",    "*bool",
    "time.Time", "*time.Time", "json.RawMessage", "*json.RawMessage", "enum",    "*enum"};

}  // namespace

std::string_view ItemTypeString(FieldType t) {
  if (!ValidFieldType(t)) return "invalid/unsupported type";
  return kItemTypes[static_cast<int>(t) - 1];
}

std::string FieldTypeString(FieldType t) {
  // A number above 30 passes this check, so 31 gives "[]invalid/unsupported type".
  if (static_cast<int>(t) <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

FieldType NullableType(FieldType t) {
  if (!ValidFieldType(t))
    base::ThrowPanic(base::Sprintf("unsupported vector ptype: %v", static_cast<int>(t)));
  return Nullable(t) ? t : static_cast<FieldType>(static_cast<int>(t) + 1);
}

FieldType NonNullableType(FieldType t) {
  if (!ValidFieldType(t))
    base::ThrowPanic(base::Sprintf("unsupported vector ptype: %v", static_cast<int>(t)));
  return Nullable(t) ? static_cast<FieldType>(static_cast<int>(t) - 1) : t;
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  for (int i = 0; i < kFieldTypeCount; i++) {
    if (kItemTypes[i] == s) return {static_cast<FieldType>(i + 1), true};
  }
  // Aliases cover plain types only: "*int" ends in the false fallback.
  if (s == "int") return {FieldType::kInt64, true};
  if (s == "float" || s == "double") return {FieldType::kFloat64, true};
  if (s == "boolean") return {FieldType::kBool, true};
  if (s == "time") return {FieldType::kTime, true};
  if (s == "json") return {FieldType::kJSON, true};
  return {FieldType::kNullableString, false};
}

base::Result<FieldType> ParseFieldTypeJSON(std::string_view s) {
  auto [t, ok] = FieldTypeFromItemTypeString(s);
  if (!ok) return base::Error::New("unknown field type: " + std::string(s));
  return t;
}

std::string_view TSType(FieldType t) {
  if (!ValidFieldType(t)) return "";
  if (Numeric(t)) return "number";
  // Types 1 to 20 have already returned, so only the enum pair reaches the default.
  switch (NonNullableType(t)) {
    case FieldType::kString:
      return "string";
    case FieldType::kBool:
      return "boolean";
    case FieldType::kTime:
      return "time";
    case FieldType::kJSON:
      return "other";
    default:
      return "enum";
  }
}

std::string ValueTypeName(const Value& v) {
  // The name follows the variant index, so an empty optional double is still "*float64".
  if (v.index() == 0) return "nil";
  return std::string(ItemTypeString(TypeOfValue(v)));
}

}  // namespace tarnix::data
