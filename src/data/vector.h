// Typed column vectors of data frame fields. A `Vector` is the abstract column: the
// operations take and give dynamically typed `Value`s and refuse a value of another element
// type as a programming error (base::Panic). `PlainVector<T>` and `NullableVector<T>` are the
// 30 concrete columns; their typed operations accept only the exact element type (others do
// not compile). Elements are stored contiguously: numeric, bool, time and enum elements in one
// flat array without per-element allocation; a nullable vector keeps a second flat array of
// validity bytes (1 = present) beside its values (a null slot holds the zero value).
// Not thread-safe: a vector is owned by one field and used by one task at a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "data/field_type.h"

namespace tarnix::data {

namespace internal {

[[noreturn]] void PanicIndex(size_t i, size_t len);
[[noreturn]] void PanicInsertIndex();
[[noreturn]] void PanicValueType(const Value& v, FieldType want);

// A growable contiguous array of a trivially copyable type; new elements are zero bytes.
template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector& o) { *this = o; }
  PodVector(PodVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  PodVector& operator=(const PodVector& o) {
    if (this != &o) {
      size_ = 0;
      reserve(o.size_);
      if (o.size_) std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
      size_ = o.size_;
    }
    return *this;
  }
  PodVector& operator=(PodVector&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~PodVector() { std::free(data_); }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(static_cast<void*>(data_), n * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
  }
  void push_back(const T& v) {
    if (size_ == cap_) reserve(cap_ < 8 ? 8 : cap_ * 2);
    std::memcpy(static_cast<void*>(data_ + size_), &v, sizeof(T));
    size_++;
  }
  void resize(size_t n) {
    if (n > size_) {
      if (n > cap_) reserve(n > cap_ * 2 ? n : cap_ * 2);
      std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    }
    size_ = n;
  }
  void insert(size_t i, const T& v) {
    if (size_ == cap_) reserve(cap_ < 8 ? 8 : cap_ * 2);
    std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - i) * sizeof(T));
    std::memcpy(static_cast<void*>(data_ + i), &v, sizeof(T));
    size_++;
  }
  void erase(size_t i) {
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (size_ - i - 1) * sizeof(T));
    size_--;
  }
  void clear() { size_ = 0; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The same operations over std::vector for element types that own memory (text, JSON).
template <class T>
class ObjVector : public std::vector<T> {
 public:
  void insert(size_t i, T v) { std::vector<T>::insert(this->begin() + i, std::move(v)); }
  void erase(size_t i) { std::vector<T>::erase(this->begin() + i); }
};

// True when U is a text argument (such as a literal) for a text element type T.
template <class T, class U>
inline constexpr bool kTextArg =
    std::is_same_v<T, std::string> && !std::is_same_v<std::remove_cvref_t<U>, std::string> &&
    std::is_convertible_v<const U&, std::string_view>;

template <class T>
using Store = std::conditional_t<std::is_trivially_copyable_v<T>, PodVector<T>, ObjVector<T>>;

}  // namespace internal

// The abstract column. Index arguments outside the vector are programming errors.
class Vector {
 public:
  virtual ~Vector() = default;

  virtual FieldType Type() const = 0;
  virtual size_t Len() const = 0;
  virtual size_t Cap() const = 0;
  // The element (nullable: the optional element).
  virtual Value At(size_t i) const = 0;
  // True when element i of a nullable vector is null; always false for plain vectors.
  virtual bool NilAt(size_t i) const = 0;
  // The address of the stored element (of the vector's element type); nullptr for a null.
  virtual void* PointerAt(size_t i) = 0;
  // A copy of the element (nullable: a fresh optional, or null).
  virtual Value CopyAt(size_t i) const { return At(i); }
  // The plain element and true; for a null element the zero value and false.
  virtual std::pair<Value, bool> ConcreteAt(size_t i) const = 0;
  // Replaces element i; v must be of the vector's type (nullable: the optional element type
  // or nil).
  virtual void Set(size_t i, const Value& v) = 0;
  // Nullable vectors: stores the plain value v; plain vectors: the same as Set.
  virtual void SetConcrete(size_t i, const Value& v) = 0;
  virtual void Append(const Value& v) = 0;
  // For i < Len shifts elements i.. up and stores v at i; i == Len appends.
  virtual void Insert(size_t i, const Value& v) = 0;
  virtual void Delete(size_t i) = 0;
  // Appends n zero elements (nullable: n nulls).
  virtual void Extend(size_t n) = 0;
  // Makes room for n more elements without changing the length.
  virtual void Grow(size_t n) = 0;
  // Length 0, capacity kept.
  virtual void Clear() = 0;

  // A new empty vector of the same type.
  virtual std::unique_ptr<Vector> EmptyCopy() const = 0;
  // A deep copy.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  // Appends a copy of element i of `other`, which must have the same type.
  virtual void AppendFrom(const Vector& other, size_t i) = 0;
};

// A plain column of element type T.
template <class T>
class PlainVector final : public Vector {
 public:
  static constexpr FieldType kType = kFieldTypeOf<T>;
  static_assert(kIsPlainElement<T>, "not a field element type");

  PlainVector() = default;
  explicit PlainVector(size_t n) { data_.resize(n); }

  // ---- typed operations
  const T& operator[](size_t i) const { return data_[i]; }
  T& operator[](size_t i) { return data_[i]; }
  const T& Get(size_t i) const { return data_[Check(i)]; }
  T* Data() { return data_.data(); }
  const T* Data() const { return data_.data(); }
  void Set(size_t i, T v) { data_[Check(i)] = std::move(v); }
  void Append(T v) { data_.push_back(std::move(v)); }
  void Insert(size_t i, T v) {
    if (i > data_.size()) internal::PanicInsertIndex();
    data_.insert(i, std::move(v));
  }
  void SetConcrete(size_t i, T v) { Set(i, std::move(v)); }
  // Values of other types are refused at compile time (texts may be given as literals).
  template <class U>
  requires(!internal::kTextArg<T, U>) void Set(size_t, const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void Append(const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void Insert(size_t, const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void SetConcrete(size_t, const U&) = delete;
  template <class U>
  requires(internal::kTextArg<T, U>) void Set(size_t i, const U& s) {
    Set(i, T(std::string_view(s)));
  }
  template <class U>
  requires(internal::kTextArg<T, U>) void Append(const U& s) { Append(T(std::string_view(s))); }
  template <class U>
  requires(internal::kTextArg<T, U>) void Insert(size_t i, const U& s) {
    Insert(i, T(std::string_view(s)));
  }
  template <class U>
  requires(internal::kTextArg<T, U>) void SetConcrete(size_t i, const U& s) {
    Set(i, T(std::string_view(s)));
  }

  // ---- Vector
  FieldType Type() const override { return kType; }
  size_t Len() const override { return data_.size(); }
  size_t Cap() const override { return data_.capacity(); }
  Value At(size_t i) const override { return Value(std::in_place_type<T>, data_[Check(i)]); }
  bool NilAt(size_t i) const override {
    Check(i);
    return false;
  }
  void* PointerAt(size_t i) override { return &data_[Check(i)]; }
  std::pair<Value, bool> ConcreteAt(size_t i) const override { return {At(i), true}; }
  void Set(size_t i, const Value& v) override { data_[Check(i)] = Unwrap(v); }
  void SetConcrete(size_t i, const Value& v) override { Set(i, v); }
  void Append(const Value& v) override { data_.push_back(Unwrap(v)); }
  void Insert(size_t i, const Value& v) override { Insert(i, Unwrap(v)); }
  void Delete(size_t i) override { data_.erase(Check(i)); }
  void Extend(size_t n) override { data_.resize(data_.size() + n); }
  void Grow(size_t n) override { data_.reserve(data_.size() + n); }
  void Clear() override { data_.clear(); }
  std::unique_ptr<Vector> EmptyCopy() const override { return std::make_unique<PlainVector>(); }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<PlainVector>(*this); }
  void AppendFrom(const Vector& other, size_t i) override {
    data_.push_back(static_cast<const PlainVector&>(Same(other)).Get(i));
  }

  internal::Store<T>& Storage() { return data_; }
  const internal::Store<T>& Storage() const { return data_; }

 private:
  size_t Check(size_t i) const {
    if (i >= data_.size()) internal::PanicIndex(i, data_.size());
    return i;
  }
  static const T& Unwrap(const Value& v) {
    if (v.index() != static_cast<size_t>(kType)) internal::PanicValueType(v, kType);
    return *std::get_if<T>(&v);
  }
  const Vector& Same(const Vector& other) const {
    if (other.Type() != kType) internal::PanicValueType(Value(), kType);
    return other;
  }

  internal::Store<T> data_;
};

// A nullable column of element type T: each element is a T or null.
template <class T>
class NullableVector final : public Vector {
 public:
  static constexpr FieldType kType = static_cast<FieldType>(static_cast<int>(kFieldTypeOf<T>) + 1);
  static_assert(kIsPlainElement<T>, "not a field element type");

  NullableVector() = default;
  explicit NullableVector(size_t n) {
    values_.resize(n);
    valid_.resize(n);
  }

  // ---- typed operations
  bool IsNull(size_t i) const { return valid_[Check(i)] == 0; }
  // The stored value (the zero value for a null).
  const T& ValueAt(size_t i) const { return values_[Check(i)]; }
  std::optional<T> Get(size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return values_[i];
  }
  void Set(size_t i, std::optional<T> v) {
    Check(i);
    if (v) {
      values_[i] = std::move(*v);
      valid_[i] = 1;
    } else {
      values_[i] = T{};
      valid_[i] = 0;
    }
  }
  void Set(size_t i, T v) { Set(i, std::optional<T>(std::move(v))); }
  void Set(size_t i, std::nullopt_t) { Set(i, std::optional<T>()); }
  void SetConcrete(size_t i, T v) { Set(i, std::optional<T>(std::move(v))); }
  void SetNull(size_t i) { Set(i, std::optional<T>()); }
  void Append(std::optional<T> v) {
    valid_.push_back(v.has_value() ? 1 : 0);
    values_.push_back(v ? std::move(*v) : T{});
  }
  void Append(T v) { Append(std::optional<T>(std::move(v))); }
  void Append(std::nullopt_t) { Append(std::optional<T>()); }
  void AppendNull() { Append(std::optional<T>()); }
  void Insert(size_t i, std::optional<T> v) {
    if (i > values_.size()) internal::PanicInsertIndex();
    valid_.insert(i, v.has_value() ? 1 : 0);
    values_.insert(i, v ? std::move(*v) : T{});
  }
  void Insert(size_t i, T v) { Insert(i, std::optional<T>(std::move(v))); }
  void Insert(size_t i, std::nullopt_t) { Insert(i, std::optional<T>()); }
  template <class U>
  requires(!internal::kTextArg<T, U>) void Set(size_t, const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void Append(const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void Insert(size_t, const U&) = delete;
  template <class U>
  requires(!internal::kTextArg<T, U>) void SetConcrete(size_t, const U&) = delete;
  template <class U>
  requires(internal::kTextArg<T, U>) void Set(size_t i, const U& s) {
    Set(i, T(std::string_view(s)));
  }
  template <class U>
  requires(internal::kTextArg<T, U>) void Append(const U& s) { Append(T(std::string_view(s))); }
  template <class U>
  requires(internal::kTextArg<T, U>) void Insert(size_t i, const U& s) {
    Insert(i, T(std::string_view(s)));
  }
  template <class U>
  requires(internal::kTextArg<T, U>) void SetConcrete(size_t i, const U& s) {
    Set(i, T(std::string_view(s)));
  }

  // ---- Vector
  FieldType Type() const override { return kType; }
  size_t Len() const override { return values_.size(); }
  size_t Cap() const override { return values_.capacity(); }
  Value At(size_t i) const override { return Value(std::in_place_type<std::optional<T>>, Get(i)); }
  bool NilAt(size_t i) const override { return IsNull(i); }
  void* PointerAt(size_t i) override { return IsNull(i) ? nullptr : &values_[i]; }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    if (IsNull(i)) return {Value(std::in_place_type<T>, T{}), false};
    return {Value(std::in_place_type<T>, values_[i]), true};
  }
  void Set(size_t i, const Value& v) override { Set(i, Unwrap(v)); }
  void SetConcrete(size_t i, const Value& v) override {
    if (v.index() != static_cast<size_t>(kType) - 1) {
      internal::PanicValueType(v, NonNullableType(kType));
    }
    Set(i, std::optional<T>(*std::get_if<T>(&v)));
  }
  void Append(const Value& v) override { Append(Unwrap(v)); }
  void Insert(size_t i, const Value& v) override { Insert(i, Unwrap(v)); }
  void Delete(size_t i) override {
    Check(i);
    values_.erase(i);
    valid_.erase(i);
  }
  void Extend(size_t n) override {
    values_.resize(values_.size() + n);
    valid_.resize(valid_.size() + n);
  }
  void Grow(size_t n) override {
    values_.reserve(values_.size() + n);
    valid_.reserve(valid_.size() + n);
  }
  void Clear() override {
    values_.clear();
    valid_.clear();
  }
  std::unique_ptr<Vector> EmptyCopy() const override { return std::make_unique<NullableVector>(); }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<NullableVector>(*this); }
  void AppendFrom(const Vector& other, size_t i) override {
    if (other.Type() != kType) internal::PanicValueType(Value(), kType);
    Append(static_cast<const NullableVector&>(other).Get(i));
  }

  // The values (zero at null slots) and validity bytes (1 = present), both Len() long.
  const internal::Store<T>& Values() const { return values_; }
  internal::Store<T>& Values() { return values_; }
  const internal::PodVector<uint8_t>& Validity() const { return valid_; }
  internal::PodVector<uint8_t>& Validity() { return valid_; }

 private:
  size_t Check(size_t i) const {
    if (i >= values_.size()) internal::PanicIndex(i, values_.size());
    return i;
  }
  static std::optional<T> Unwrap(const Value& v) {
    if (v.index() == 0) return std::nullopt;
    if (v.index() != static_cast<size_t>(kType)) internal::PanicValueType(v, kType);
    return *std::get_if<std::optional<T>>(&v);
  }

  internal::Store<T> values_;
  internal::PodVector<uint8_t> valid_;
};

// The vector class for an element type E: PlainVector<T> for T, NullableVector<T> for
// std::optional<T>.
template <class E>
struct VectorClass {
  using type = PlainVector<E>;
};
template <class T>
struct VectorClass<std::optional<T>> {
  using type = NullableVector<T>;
};
template <class E>
using VectorOf = typename VectorClass<E>::type;

// A new vector of type t with n zero (or null) elements; an invalid type is a programming
// error ("unsupported FieldType").
std::unique_ptr<Vector> NewVector(FieldType t, size_t n);

}  // namespace tarnix::data
