// Field types of data frames: the 30 element types (plain and nullable pairs), their names,
// the element C++ types, and the dynamically typed `Value` that generic vector operations
// take and give. Everything here is a pure value type or a pure function: thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/result.h"

namespace tarnix::data {

// A point in time with nanosecond precision (nanoseconds since the Unix epoch, UTC). The zero
// value is the epoch.
using Time = base::Time;

// Raw JSON bytes held by the JSON field types, kept exactly as given.
struct RawJSON {
  std::string bytes;

  RawJSON() = default;
  explicit RawJSON(std::string b) : bytes(std::move(b)) {}
  bool operator==(const RawJSON&) const = default;
};

// Index into a field's enum configuration (the enum field types).
enum class EnumItemIndex : uint16_t {};

// The element type of a field. Odd numbers are plain types, the next even number is the
// nullable form of the same element type. 0 is not a valid element type.
enum class FieldType : int {
  kUnknown = 0,
  kInt8 = 1,
  kNullableInt8 = 2,
  kInt16 = 3,
  kNullableInt16 = 4,
  kInt32 = 5,
  kNullableInt32 = 6,
  kInt64 = 7,
  kNullableInt64 = 8,
  kUint8 = 9,
  kNullableUint8 = 10,
  kUint16 = 11,
  kNullableUint16 = 12,
  kUint32 = 13,
  kNullableUint32 = 14,
  kUint64 = 15,
  kNullableUint64 = 16,
  kFloat32 = 17,
  kNullableFloat32 = 18,
  kFloat64 = 19,
  kNullableFloat64 = 20,
  kString = 21,
  kNullableString = 22,
  kBool = 23,
  kNullableBool = 24,
  kTime = 25,
  kNullableTime = 26,
  kJSON = 27,
  kNullableJSON = 28,
  kEnum = 29,
  kNullableEnum = 30,
};

inline constexpr int kFieldTypeCount = 30;

// True for 1..30.
constexpr bool ValidFieldType(FieldType t) {
  return static_cast<int>(t) >= 1 && static_cast<int>(t) <= kFieldTypeCount;
}
// The item type text: "int8", "*int8", ..., "time.Time", "json.RawMessage", "enum";
// "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]" + item type text, "invalid/unsupported" for 0 or negative numbers.
std::string FieldTypeString(FieldType t);
// True for the even (nullable) types.
constexpr bool Nullable(FieldType t) { return ValidFieldType(t) && static_cast<int>(t) % 2 == 0; }
// The nullable / plain member of the type's pair. Outside 1..30 a programming error.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
constexpr bool Numeric(FieldType t) {
  return static_cast<int>(t) >= 1 && static_cast<int>(t) <= 20;
}
constexpr bool IsTime(FieldType t) {
  return t == FieldType::kTime || t == FieldType::kNullableTime;
}
constexpr bool IsJSON(FieldType t) {
  return t == FieldType::kJSON || t == FieldType::kNullableJSON;
}
// Reads an item type text (aliases "int", "float", "double", "boolean", "time", "json"
// accepted): the type and true, or kNullableString and false.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);
// The JSON reading rule: the type, or the error "unknown field type: %s".
base::Result<FieldType> ParseFieldTypeJSON(std::string_view s);
// The "tstype" text: "number", "string", "boolean", "time", "other" or "enum".
std::string_view TSType(FieldType t);

// ---- element types ------------------------------------------------------------------------

// A dynamically typed value: index i of the variant holds a value of field type i (odd: the
// plain element, even: the optional element of the nullable type). std::monostate is an
// untyped "nil", accepted by nullable vectors as null.
using Value = std::variant<std::monostate,                                // 0
                           int8_t, std::optional<int8_t>,                 // 1, 2
                           int16_t, std::optional<int16_t>,               // 3, 4
                           int32_t, std::optional<int32_t>,               // 5, 6
                           int64_t, std::optional<int64_t>,               // 7, 8
                           uint8_t, std::optional<uint8_t>,               // 9, 10
                           uint16_t, std::optional<uint16_t>,             // 11, 12
                           uint32_t, std::optional<uint32_t>,             // 13, 14
                           uint64_t, std::optional<uint64_t>,             // 15, 16
                           float, std::optional<float>,                   // 17, 18
                           double, std::optional<double>,                 // 19, 20
                           std::string, std::optional<std::string>,       // 21, 22
                           bool, std::optional<bool>,                     // 23, 24
                           Time, std::optional<Time>,                     // 25, 26
                           RawJSON, std::optional<RawJSON>,               // 27, 28
                           EnumItemIndex, std::optional<EnumItemIndex>>;  // 29, 30

// The field type of a value (kUnknown for nil).
inline FieldType TypeOfValue(const Value& v) { return static_cast<FieldType>(v.index()); }
// The type name of a value for messages: "float64", "*float64" (nullable), "nil", ...
std::string ValueTypeName(const Value& v);

// The element type of plain field type T (odd number).
template <FieldType T>
using ElementOf = std::variant_alternative_t<static_cast<size_t>(T), Value>;

namespace internal {
template <class E, size_t I = 1>
constexpr size_t IndexOf() {
  if constexpr (I >= std::variant_size_v<Value>) {
    return 0;
  } else if constexpr (std::is_same_v<std::variant_alternative_t<I, Value>, E>) {
    return I;
  } else {
    return IndexOf<E, I + 1>();
  }
}
}  // namespace internal

// True when E is one of the 15 plain element types.
template <class E>
inline constexpr bool kIsPlainElement = internal::IndexOf<E>() % 2 == 1;
// True when E is std::optional of one of the 15 element types.
template <class E>
inline constexpr bool kIsNullableElement = internal::IndexOf<E>() != 0 && internal::IndexOf<E>() %
                                                                                  2 ==
                                                                              0;
// The field type whose element (or optional element) type is E.
template <class E>
inline constexpr FieldType kFieldTypeOf = static_cast<FieldType>(internal::IndexOf<E>());

// Calls f(T{}) with a value-initialised element of the plain member of `t`'s pair (used to
// dispatch on a runtime type once, then work with typed data). `t` must be valid.
template <class F>
decltype(auto) VisitElementType(FieldType t, F&& f) {
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
      return f(int8_t{});
    case FieldType::kInt16:
      return f(int16_t{});
    case FieldType::kInt32:
      return f(int32_t{});
    case FieldType::kInt64:
      return f(int64_t{});
    case FieldType::kUint8:
      return f(uint8_t{});
    case FieldType::kUint16:
      return f(uint16_t{});
    case FieldType::kUint32:
      return f(uint32_t{});
    case FieldType::kUint64:
      return f(uint64_t{});
    case FieldType::kFloat32:
      return f(float{});
    case FieldType::kFloat64:
      return f(double{});
    case FieldType::kString:
      return f(std::string{});
    case FieldType::kBool:
      return f(bool{});
    case FieldType::kTime:
      return f(Time{});
    case FieldType::kJSON:
      return f(RawJSON{});
    default:
      return f(EnumItemIndex{});
  }
}

}  // namespace tarnix::data
