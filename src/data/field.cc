/*
 * Checks access to the typed vector behind a data-frame column and turns elements of differing
 * types into doubles. Forwarded vector calls such as At and Set go through Vec(), which stops on a
 * missing vector, while the float readers test the field type first. FloatAt then picks the
 * element type at run time and hands the value to ToFloat, which passes text on to ParseFloatText.
 */
#include "data/field.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnix::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

base::Error Unsupported(FieldType t) {
  return base::Error::New("unsupported field type " + FieldTypeString(t));
}

// Reads a float from the texts a field may hold (decimal, exponent, Inf, NaN).
base::Result<double> ParseFloatText(const std::string& s) {
  std::string_view v = s;
  auto fail = [&]() { return base::Error::New("parsing " + base::Quote(s) + ": not a number"); };
  if (v.empty()) return fail();
  std::string_view body = v;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      // The cast matters because std::tolower is undefined for negative char values. b must
      // already be in lower case.
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower_eq(body, "nan")) return kNaN;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // Trailing text is refused before the range test, so "1e999x" is not a number while "1e999" is
  // out of range.
  if (r.ptr != body.data() + body.size()) return fail();
  if (r.ec == std::errc::result_out_of_range) {
    return base::Error::New("parsing " + base::Quote(s) + ": number out of range");
  }
  // A lone "+" gets here: its body is empty, so the pointer test passes and only the error code
  // shows the failure.
  if (r.ec != std::errc()) return fail();
  return neg ? -d : d;
}

template <class T>
base::Result<double> ToFloat(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ParseFloatText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1.0 : 0.0;
  } else if constexpr (std::is_same_v<T, Time>) {
    // Integer division drops the part below a millisecond: 1999999 ns gives 1.
    return static_cast<double>(base::UnixNanos(v) / 1000000);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(v);
  } else {
    return base::Error::New("unsupported");
  }
}

}  // namespace

Vector& Field::Vec() {
  if (!vector_) base::ThrowPanic("field '" + name + "' has no vector");
  return *vector_;
}

const Vector& Field::Vec() const {
  if (!vector_) base::ThrowPanic("field '" + name + "' has no vector");
  return *vector_;
}

void Field::CheckType(FieldType want) const {
  if (Type() != want) {
    base::ThrowPanic("field '" + name + "' is of type " + FieldTypeString(Type()) + ", not " +
                     FieldTypeString(want));
  }
}

void Field::AppendAll(const Field& other) {
  Vector& v = Vec();
  // n is fixed before the loop, so appending a field to itself ends. An `other` without a vector
  // has length 0 and adds nothing, but this field must have a vector.
  size_t n = other.Len();
  v.Grow(n);
  for (size_t i = 0; i < n; i++) v.AppendFrom(other.Vec(), i);
}

base::Result<double> Field::FloatAt(size_t i) const {
  FieldType t = Type();
  if (!ValidFieldType(t) || IsJSON(t) || t == FieldType::kEnum || t == FieldType::kNullableEnum) {
    return Unsupported(t);
  }
  return VisitElementType(t, [&](auto zero) -> base::Result<double> {
    using T = decltype(zero);
    if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, EnumItemIndex>) {
      return Unsupported(t);
    } else {
      if (data::Nullable(t)) {
        // The cast holds because T was picked from t, the vector's own type.
        const auto& v = static_cast<const NullableVector<T>&>(*vector_);
        if (v.IsNull(i)) {
          if constexpr (std::is_same_v<T, bool>) return 0.0;
          return kNaN;
        }
        return ToFloat(v.ValueAt(i));
      }
      return ToFloat(static_cast<const PlainVector<T>&>(*vector_).Get(i));
    }
  });
}

base::Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  FieldType t = Type();
  if (!ValidFieldType(t) || IsJSON(t) || t == FieldType::kEnum || t == FieldType::kNullableEnum) {
    return Unsupported(t);
  }
  // Nulls must be caught before FloatAt, which turns them into NaN or 0. A stored NaN still comes
  // back as a present value.
  if (data::Nullable(t) && vector_->NilAt(i)) return std::optional<double>();
  TARNIX_ASSIGN_OR_RETURN(double d, FloatAt(i));
  return std::optional<double>(d);
}

std::unique_ptr<Field> Field::Clone() const {
  // The constructor takes no config, so it is copied separately.
  auto f = std::make_unique<Field>(name, labels, vector_ ? vector_->Clone() : nullptr);
  f->config = config;
  return f;
}

std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n) {
  if (!ValidFieldType(t)) base::ThrowPanic("unsupported FieldType");
  return std::make_unique<Field>("", std::nullopt, NewVector(t, n));
}

}  // namespace tarnix::data
