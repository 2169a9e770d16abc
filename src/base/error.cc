/*
 * Gives error values their accessors and provides the functions that combine and search them. An
 * Error with no impl_ stands for success, with an empty message and no causes. Wrap and Join store
 * causes, and Is follows them through Unwrap.
 */
#include "base/error.h"

namespace tarnix::base {

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }

Error Error::New(std::string message) {
  return Error(std::make_shared<const ErrorImpl>(std::move(message)));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return impl_ ? impl_->Message() : kEmpty;
}

std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

Error Error::Cause() const {
  if (!impl_) return Error();
  std::vector<Error> causes = impl_->Unwrap();
  return causes.empty() ? Error() : causes.front();
}

void ThrowPanic(const std::string& message) { throw Panic(message); }

}  // namespace tarnix::base

namespace tarnix::errors {

Error Wrap(Error cause, std::string message) {
  return Error::Make<base::WrapError>(std::move(message), std::vector<Error>{std::move(cause)});
}

// Successful entries are dropped, so {no error, "a", "b"} gives the message "a\nb"; if nothing is
// left, the result is no error.
Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (e.ok()) continue;
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Make<base::JoinError>(std::move(text), std::move(kept));
}

// Searches the causes depth first. The early return for a success keeps impl() from being used
// when it is null. An error type can claim further matches through its own Is, which answers false
// in ErrorImpl.
bool Is(const Error& err, const Error& target) {
  if (err.ok() || target.ok()) return err.SameAs(target);
  if (err.SameAs(target) || err.impl()->Is(target)) return true;
  for (const Error& c : err.Unwrap()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace tarnix::errors
