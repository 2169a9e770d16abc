// Result<T>: a value or an Error in one return, checked at the call site with ok(). Reading the
// value of a Result that holds an error is a programming error (asserted in debug builds).
// Thread-compatible like the T it holds.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tarnix::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (error_.ok()) error_ = Error::New("Result constructed from an empty error");
  }

  // True when this holds a value.
  bool ok() const { return error_.ok(); }

  // The error (an empty Error when this holds a value).
  const Error& error() const { return error_; }
  // The value; this must hold one (asserted in debug builds).
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  T& Checked() {
    assert(value_.has_value() && "value() of a Result that holds an error");
    return *value_;
  }
  const T& Checked() const {
    assert(value_.has_value() && "value() of a Result that holds an error");
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace tarnix::base

namespace tarnix::base::internal {
// The error of an Error or Result expression, for TARNIX_RETURN_IF_ERROR.
inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
const Error& ErrorOf(const Result<T>& res) {
  return res.error();
}
}  // namespace tarnix::base::internal

// TARNIX_RETURN_IF_ERROR(expr): expr is an Error or a Result<T>; when it holds an error, returns
// that error from the enclosing function (whose return type must be constructible from an Error:
// Error or some Result<U>). A Result's value is discarded.
#define TARNIX_RETURN_IF_ERROR(expr)                                                   \
  do {                                                                                 \
    if (::tarnix::base::Error tarnix_err_ = ::tarnix::base::internal::ErrorOf((expr)); \
        !tarnix_err_.ok()) {                                                           \
      return tarnix_err_;                                                              \
    }                                                                                  \
  } while (0)

#define TARNIX_CONCAT_INNER(a, b) a##b
#define TARNIX_CONCAT(a, b) TARNIX_CONCAT_INNER(a, b)
// TARNIX_ASSIGN_OR_RETURN(auto x, Expr()): declares x from a Result or returns its error.
#define TARNIX_ASSIGN_OR_RETURN(decl, expr) \
  TARNIX_ASSIGN_OR_RETURN_IMPL(TARNIX_CONCAT(tarnix_res_, __LINE__), decl, expr)
#define TARNIX_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  decl = std::move(tmp).value()
