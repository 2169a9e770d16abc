// Context: an immutable per-call handle carrying typed values, cancellation and a deadline.
// Deriving (With, WithCancel, WithDeadline, WithTimeout) makes a new child and never changes
// the parent; cancellation and deadlines propagate from parent to children. Copying a Context
// is cheap (a shared pointer). All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace tarnix::base {

// The error a context reports after being cancelled: "context canceled".
const Error& Canceled();
// The error a context reports after its deadline: "context deadline exceeded" (a timeout).
const Error& DeadlineExceeded();

// A typed key for context values. Declare one per value kind as a static or global object;
// keys are compared by address.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace internal {
struct ContextNode;
struct CancelState;
}  // namespace internal

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The empty root context: no values, never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  // A child that carries `value` under `key`, shadowing the parent's value for the key.
  template <class T>
  Context With(const ContextKey<T>& key, T value) const {
    return WithValue(&key, std::make_shared<const T>(std::move(value)));
  }
  // The value under `key` nearest to this context, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  // The shared value itself (keeps it alive beyond the context).
  template <class T>
  std::shared_ptr<const T> ValuePtr(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(FindValuePtr(&key));
  }

  // A child cancelled by the returned function (idempotent) or when this context ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that ends at `deadline` (or earlier, when the parent's deadline is earlier).
  std::pair<Context, CancelFunc> WithDeadline(Time deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Duration timeout) const;
  // A child with this context's values but none of its cancellation or deadline.
  Context WithoutCancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled(), DeadlineExceeded(), or no error while the context is live.
  Error Err() const;
  std::optional<Time> Deadline() const;
  // Time left until the deadline (nullopt without a deadline; zero or less when past it).
  std::optional<Duration> Remaining() const;

  // Blocks until the context is done or `timeout` has passed; true when done.
  bool WaitFor(Duration timeout) const;
  // Blocks until the context is done. Never returns for a context that cannot end.
  void Wait() const;

  // Registers `fn` to run once when the context is cancelled or its deadline passes (on the
  // cancelling thread, or on a timer thread for deadlines). Runs at once when already done.
  // Returns a function that unregisters it (safe to call after it ran).
  CancelFunc AfterFunc(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;
  const void* FindValue(const void* key) const;
  std::shared_ptr<const void> FindValuePtr(const void* key) const;
  const internal::CancelState* State() const;

  std::shared_ptr<const internal::ContextNode> node_;
};

}  // namespace tarnix::base
