// Result<T>: a value or an Error in one return, checked at the call site. Thread-compatible
// like the T it holds.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace tarnix::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error::New("Result constructed from an empty error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tarnix::base

// Returns the error of a Result or Error expression from the enclosing function.
#define TARNIX_RETURN_IF_ERROR(expr)                     \
  do {                                                   \
    if (::tarnix::base::Error tarnix_err_ = (expr)) {    \
      return tarnix_err_;                                \
    }                                                    \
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
