// Error values. An Error is an immutable, cheaply copied handle to an error node: a message and
// the errors it wraps, so the chain of causes stays inspectable with errors::Is and errors::As.
// An empty Error means success; test it with ok(). Kinds that callers must recognise are distinct
// ErrorImpl subclasses (never parsed from message texts). Thread-safe: Errors are immutable values.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::base {

class Error;

// The node behind an Error. Subclass it for a kind of error that callers must recognise; keep
// the fields immutable after construction.
class ErrorImpl {
 public:
  explicit ErrorImpl(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorImpl() = default;

  // The error's full text, its causes included.
  const std::string& Message() const { return message_; }
  // The errors this one wraps, in order (empty when it wraps none).
  virtual std::vector<Error> Unwrap() const;
  // Whether this error declares itself equal to `target` (besides being the same node).
  virtual bool Is(const Error& target) const;
  // Whether the error reports itself as a timeout.
  virtual bool Timeout() const { return false; }

 protected:
  std::string message_;
};

class Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A plain error with a message and no cause.
  static Error New(std::string message);
  // An error of kind T built from the arguments.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this holds no error.
  bool ok() const { return impl_ == nullptr; }

  // The message ("" for no error).
  const std::string& Message() const;
  // The wrapped errors (empty for no error).
  std::vector<Error> Unwrap() const;
  // The first wrapped error, or no error.
  Error Cause() const;
  bool Timeout() const { return impl_ && impl_->Timeout(); }

  const ErrorImpl* impl() const { return impl_.get(); }
  // Identity: both handles point at the same node (both empty counts as same).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A programming error (a "panic"): thrown for misuse that no input can cause, such as a missing
// handler or a value of the wrong type in a frame field. The gRPC boundary turns it into the
// call's failure; everything else reports errors as values.
class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void ThrowPanic(const std::string& message);

// An error that wraps others with a text of its own (what Errorf with %w and Join produce).
class WrapError : public ErrorImpl {
 public:
  WrapError(std::string message, std::vector<Error> causes)
      : ErrorImpl(std::move(message)), causes_(std::move(causes)) {}
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::vector<Error> causes_;
};

// Errors joined into one: the texts joined by newlines, all inspectable.
class JoinError : public WrapError {
 public:
  using WrapError::WrapError;
};

}  // namespace tarnix::base

namespace tarnix::errors {

using base::Error;

inline Error New(std::string message) { return Error::New(std::move(message)); }

// Wraps `cause` with a new message, keeping it inspectable.
Error Wrap(Error cause, std::string message);

// Joins the non-empty errors; no error when all are empty.
Error Join(const std::vector<Error>& errs);

// Whether some member of the chain (tree, for joined errors) of `err` is `target` or declares
// itself equal to it. Depth-first, the error itself first.
bool Is(const Error& err, const Error& target);

// The first member of the chain of `err` of kind T, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.impl())) return p;
  for (const Error& c : err.Unwrap()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

// The Error handle of the first member of the chain of kind T (empty when there is none).
template <class T>
Error FindKind(const Error& err) {
  if (err.ok()) return Error();
  if (dynamic_cast<const T*>(err.impl())) return err;
  for (const Error& c : err.Unwrap()) {
    if (Error f = FindKind<T>(c); !f.ok()) return f;
  }
  return Error();
}

}  // namespace tarnix::errors
