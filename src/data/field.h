// A field of a data frame: a named column with an optional label set, an optional display
// configuration and one typed vector of values. A field owns its vector. Not thread-safe:
// a field belongs to one frame and is built by one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "data/field_config.h"
#include "data/field_type.h"
#include "data/labels.h"
#include "data/vector.h"

namespace tarnix::data {

class Field {
 public:
  // A field without a vector (Len 0, type unknown).
  Field() = default;
  Field(std::string name, std::optional<Labels> labels, std::unique_ptr<Vector> vector)
      : name(std::move(name)), labels(std::move(labels)), vector_(std::move(vector)) {}

  std::string name;
  std::optional<Labels> labels;
  std::optional<FieldConfig> config;

  // The vector (nullptr when absent).
  Vector* vector() { return vector_.get(); }
  const Vector* vector() const { return vector_.get(); }
  void SetVector(std::unique_ptr<Vector> v) { vector_ = std::move(v); }

  // The typed vector for element type E (T: plain, std::optional<T>: nullable); a field of
  // another type is a programming error.
  template <class E>
  VectorOf<E>& Values() {
    CheckType(kFieldTypeOf<E>);
    return static_cast<VectorOf<E>&>(*vector_);
  }
  template <class E>
  const VectorOf<E>& Values() const {
    CheckType(kFieldTypeOf<E>);
    return static_cast<const VectorOf<E>&>(*vector_);
  }

  // Vector operations (see Vector).
  FieldType Type() const { return vector_ ? vector_->Type() : FieldType::kUnknown; }
  size_t Len() const { return vector_ ? vector_->Len() : 0; }
  size_t Capacity() const { return vector_ ? vector_->Cap() : 0; }
  bool Nullable() const { return data::Nullable(Type()); }
  Value At(size_t i) const { return Vec().At(i); }
  bool NilAt(size_t i) const { return Vec().NilAt(i); }
  void* PointerAt(size_t i) { return Vec().PointerAt(i); }
  Value CopyAt(size_t i) const { return Vec().CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return Vec().ConcreteAt(i); }
  void Set(size_t i, const Value& v) { Vec().Set(i, v); }
  void SetConcrete(size_t i, const Value& v) { Vec().SetConcrete(i, v); }
  void Append(const Value& v) { Vec().Append(v); }
  void Insert(size_t i, const Value& v) { Vec().Insert(i, v); }
  void Delete(size_t i) { Vec().Delete(i); }
  void Extend(size_t n) { Vec().Extend(n); }
  void Grow(size_t n) { Vec().Grow(n); }
  void Clear() { Vec().Clear(); }

  Field& SetConfig(FieldConfig c) {
    config = std::move(c);
    return *this;
  }
  // Appends copies of every element of `other` (same type).
  void AppendAll(const Field& other);

  // Element i as float64: numeric value, parsed text, 1/0 for bools, milliseconds since the
  // epoch for times, NaN for nulls (0 for a null bool); JSON and enum fields fail.
  base::Result<double> FloatAt(size_t i) const;
  // As FloatAt, but nulls give an absent result.
  base::Result<std::optional<double>> NullableFloatAt(size_t i) const;

  // A deep copy.
  std::unique_ptr<Field> Clone() const;

 private:
  Vector& Vec();
  const Vector& Vec() const;
  void CheckType(FieldType want) const;

  std::unique_ptr<Vector> vector_;
};

// A field whose vector is a copy of `values`; the element type decides the field type
// (std::optional elements give the nullable type). Other element types do not compile.
template <class E>
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels,
                                const std::vector<E>& values) {
  static_assert(kIsPlainElement<E> || kIsNullableElement<E>,
                "field specified with unsupported element type");
  auto vec = std::make_unique<VectorOf<E>>();
  vec->Grow(values.size());
  for (const auto& v : values) vec->Append(E(v));
  return std::make_unique<Field>(std::move(name), std::move(labels), std::move(vec));
}

// A field of type t with n zero (or null) elements and no name; an invalid type is a
// programming error ("unsupported FieldType").
std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n);

}  // namespace tarnix::data
