/*
 * Builds field columns from a runtime type and raises the panics of the column classes.
 */
#include "data/vector.h"

#include "base/format.h"

namespace tarnix::data {

namespace internal {

void PanicIndex(size_t i, size_t len) {
  base::ThrowPanic(base::Sprintf("runtime error: index out of range [%d] with length %d", i, len));
}

void PanicInsertIndex() {
  base::ThrowPanic("Invalid index; vector length should be greater or equal to that index");
}

void PanicValueType(const Value& v, FieldType want) {
  base::ThrowPanic("interface conversion: interface {} is " + ValueTypeName(v) + ", not " +
                   std::string(ItemTypeString(want)));
}

}  // namespace internal

std::unique_ptr<Vector> NewVector(FieldType t, size_t n) {
  if (!ValidFieldType(t)) base::ThrowPanic("unsupported FieldType");
  return VisitElementType(t, [&](auto zero) -> std::unique_ptr<Vector> {
    using T = decltype(zero);
    // The visitor's argument only carries the element type; its value is unused. One T serves both
    // classes, so nullability is decided here. With n = 3 a nullable column starts as three nulls.
    if (Nullable(t)) return std::make_unique<NullableVector<T>>(n);
    return std::make_unique<PlainVector<T>>(n);
  });
}

}  // namespace tarnix::data
