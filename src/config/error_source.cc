/*
 * Tags errors with the side that caused them, keeps a per-call source in the context, and derives
 * downstream verdicts and HTTP-like codes from the kinds of errors in a chain. A mark is an
 * ErrorWithSource wrapper, found again by comparing the chain with a causeless marker of the same
 * source. The per-call source sits in a locked cell that InitErrorSource must place in the context
 * before WithSource can write it. IsDownstreamHTTPError widens IsDownstreamError, which combines
 * the mark, time-out and cancellation tests, while StatusFromError walks the chain one wrapper at
 * a time.
 */
#include "config/error_source.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/net_error.h"

namespace tarnix::config {

using base::Error;

bool ErrorSource::IsValid() const {
  return value_ == kErrorSourcePlugin.value_ || value_ == kErrorSourceDownstream.value_;
}

std::string ErrorSource::String() const { return IsValid() ? value_ : kErrorSourcePlugin.value_; }

// The base class is initialised first, so the text is read from err before err is moved into err_.
ErrorWithSource::ErrorWithSource(ErrorSource source, Error err)
    : ErrorImpl(err.Message()), source_(std::move(source)), err_(std::move(err)) {}

std::vector<Error> ErrorWithSource::Unwrap() const {
  // A marker built without a cause unwraps to nothing, so a walk along the chain ends here.
  if (err_.ok()) return {};
  return {err_};
}

bool ErrorWithSource::Is(const Error& target) const {
  // Only the target itself is inspected, not what it wraps, and the causes are not compared. That
  // lets the causeless markers in HasErrorSource match real errors.
  const auto* other = dynamic_cast<const ErrorWithSource*>(target.impl());
  return other != nullptr && other->source_ == source_;
}

Error NewErrorWithSource(Error err, ErrorSource source) {
  // Without this check a success would be wrapped and turn into a failure.
  if (err.ok()) return err;
  return Error::Make<ErrorWithSource>(std::move(source), std::move(err));
}

Error DownstreamError(Error err) {
  return NewErrorWithSource(std::move(err), kErrorSourceDownstream);
}
Error PluginError(Error err) { return NewErrorWithSource(std::move(err), kErrorSourcePlugin); }

Error DownstreamErrorfArgs(std::string_view format, const std::vector<base::FmtArg>& args) {
  return DownstreamError(errors::ErrorfArgs(format, args));
}

bool HasErrorSource(const Error& err, const ErrorSource& source) {
  if (err.ok()) return false;
  // A marker with an empty cause: it only serves as the comparison target.
  static const Error* const kPlugin =
      new Error(Error::Make<ErrorWithSource>(kErrorSourcePlugin, Error()));
  // Both markers are built once on first use and never deleted, so they stay usable during program
  // exit.
  static const Error* const kDownstream =
      new Error(Error::Make<ErrorWithSource>(kErrorSourceDownstream, Error()));
  if (source == kErrorSourcePlugin) return errors::Is(err, *kPlugin);
  if (source == kErrorSourceDownstream) return errors::Is(err, *kDownstream);
  // Any other source gets a marker of its own on each call; the match is on the stored text, so
  // even an invalid source can be found.
  return errors::Is(err, Error::Make<ErrorWithSource>(source, Error()));
}

// ---- gRPC status errors ------------------------------------------------------------------------

std::string GRPCCodeName(int code) {
  // The position in the table is the gRPC code, so the order must stay: 4 gives
  // "DeadlineExceeded", 16 "Unauthenticated", and 17 falls through to "Code(17)".
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return kNames[code];
  }
  return "Code(" + std::to_string(code) + ")";
}

// The text is composed before message is moved into status_message_. Code 14 with message "down"
// reads "rpc error: code = Unavailable desc = down".
GRPCStatusError::GRPCStatusError(int code, std::string message, std::string details)
    : ErrorImpl("rpc error: code = " + GRPCCodeName(code) + " desc = " + message),
      code_(code),
      status_message_(std::move(message)),
      details_(std::move(details)) {}

Error GRPCStatusErr(int code, std::string message, std::string details) {
  return Error::Make<GRPCStatusError>(code, std::move(message), std::move(details));
}

// ---- status codes
// --------------------------------------------------------------------------------

std::string_view HTTPStatusText(int code) {
  // The returned views point at string literals, so they stay valid for the whole run. Codes
  // without an entry, such as 306, give an empty view, which Status::String relies on for its
  // fallback.
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string Status::String() const {
  std::string_view text = HTTPStatusText(code_);
  return std::string(text.empty() ? "Internal Server Error" : text);
}

// ---- status source cell -------------------------------------------------------------------

namespace {

// One call's source, which several threads may read and write. Get returns a copy, so no caller
// holds a reference into the cell after the lock is released.
class StatusSourceCell {
 public:
  explicit StatusSourceCell(ErrorSource source) : source_(std::move(source)) {}
  ErrorSource Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return source_;
  }
  void Set(ErrorSource source) {
    std::lock_guard<std::mutex> lock(mu_);
    source_ = std::move(source);
  }

 private:
  mutable std::mutex mu_;
  ErrorSource source_;
};

// The context holds a shared pointer rather than the source itself, so a write made through a
// derived context is seen by whoever holds the context from InitErrorSource.
const base::ContextKey<std::shared_ptr<StatusSourceCell>> kStatusSourceKey("status source");

}  // namespace

base::Context InitErrorSource(const base::Context& ctx) {
  return ctx.With(kStatusSourceKey, std::make_shared<StatusSourceCell>(kErrorSourcePlugin));
}

ErrorSource ErrorSourceFromContext(const base::Context& ctx) {
  const auto* cell = ctx.Value(kStatusSourceKey);
  // A missing cell reads as "plugin" here, whereas WithSource reports it as an error.
  if (cell == nullptr || *cell == nullptr) return kErrorSourcePlugin;
  return (*cell)->Get();
}

// Stores the source as given, without checking IsValid; a later write replaces an earlier one.
Error WithSource(const base::Context& ctx, const ErrorSource& source) {
  const auto* cell = ctx.Value(kStatusSourceKey);
  if (cell == nullptr || *cell == nullptr) {
    return errors::New("the provided context does not have a status source");
  }
  (*cell)->Set(source);
  return Error();
}

Error WithDownstreamErrorSource(const base::Context& ctx) {
  return WithSource(ctx, kErrorSourceDownstream);
}

// ---- classification -------------------------------------------------------------------------

namespace {

// The kinds that count as network errors for the time-out test: the ones that answer the
// "is this a time-out" question for the network layer.
bool IsNetworkErrorKind(const Error& e) {
  // These casts test this one error and not what it wraps; FindNetworkError does the descending.
  const base::ErrorImpl* p = e.impl();
  return dynamic_cast<const base::NetOpError*>(p) != nullptr ||
         dynamic_cast<const base::URLError*>(p) != nullptr ||
         dynamic_cast<const base::DnsError*>(p) != nullptr ||
         dynamic_cast<const base::ErrnoError*>(p) != nullptr ||
         dynamic_cast<const base::TimeoutError*>(p) != nullptr ||
         e.SameAs(base::DeadlineExceeded()) || e.SameAs(base::IoDeadlineExceeded());
}

// The first member of the chain (depth first) that is a network error, or no error.
Error FindNetworkError(const Error& e) {
  if (e.ok()) return Error();
  // The outermost network error wins and nothing below it is searched, so IsHTTPTimeoutError puts
  // its time-out question to that one alone.
  if (IsNetworkErrorKind(e)) return e;
  for (const Error& c : e.Unwrap()) {
    if (Error f = FindNetworkError(c); !f.ok()) return f;
  }
  return Error();
}

bool IsConnectionFailureCode(int code) {
  return code == ECONNRESET || code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH;
}

bool IsNetworkConnectionError(const Error& err) {
  // Requires a fixed nesting: a NetOpError, below it a SyscallError, and directly inside that an
  // ErrnoError with one of the listed codes. An errno without the system call layer does not
  // count.
  const auto* op = errors::As<base::NetOpError>(err);
  if (op == nullptr) return false;
  const auto* sys = errors::As<base::SyscallError>(op->err());
  if (sys == nullptr) return false;
  std::vector<Error> inner = sys->Unwrap();
  if (inner.empty()) return false;
  const auto* no = dynamic_cast<const base::ErrnoError*>(inner.front().impl());
  return no != nullptr && IsConnectionFailureCode(no->code());
}

bool IsDnsNotFoundError(const Error& err) {
  const auto* dns = errors::As<base::DnsError>(err);
  // Other DNS failures do not count as an unknown host.
  return dns != nullptr && dns->not_found();
}

bool IsTLSCertificateVerificationError(const Error& err) {
  return errors::As<base::CertificateError>(err) != nullptr;
}

bool IsUnexpectedEofError(const Error& err) {
  // When the chain holds a NetOpError, it alone decides, even if a URLError is present too. An end
  // of stream outside both kinds gives false.
  if (const auto* op = errors::As<base::NetOpError>(err)) {
    return errors::Is(op->err(), base::Eof());
  }
  if (const auto* url = errors::As<base::URLError>(err)) {
    return errors::Is(url->err(), base::Eof());
  }
  return false;
}

// The error a file-path or system call error wraps; the error itself otherwise.
Error Underlying(const Error& x) {
  // Strips one layer only, and only when x itself is of one of these two kinds.
  const base::ErrorImpl* p = x.impl();
  if (dynamic_cast<const base::PathError*>(p) != nullptr ||
      dynamic_cast<const base::SyscallError*>(p) != nullptr) {
    return x.Cause();
  }
  return x;
}

Status GuessStatus(const Error& x) {
  Error u = Underlying(x);
  // Tested first so that a network operation that timed out gives 504 and not the 502 below.
  if (u.Timeout()) return kStatusTimeout;
  if (u.SameAs(base::ErrPermission())) return kStatusUnauthorized;
  if (const auto* no = dynamic_cast<const base::ErrnoError*>(u.impl())) {
    if (no->code() == EACCES || no->code() == EPERM) return kStatusUnauthorized;
  }
  // Searches the whole chain of x, while the errno test above sees only u. A network error deeper
  // down therefore gives 502 before StatusFromError gets to it.
  if (errors::As<base::URLError>(x) != nullptr || errors::As<base::NetOpError>(x) != nullptr) {
    return kStatusBadGateway;
  }
  static const Error* const kRefused = new Error(base::ErrnoErr(ECONNREFUSED));
  // Catches a refused connection that has no URLError or NetOpError around it.
  if (errors::Is(x, *kRefused)) return kStatusBadGateway;
  return kStatusInternal;
}

}  // namespace

bool IsCancelledError(const Error& err) {
  if (err.ok()) return false;
  if (errors::Is(err, base::Canceled())) return true;
  const auto* st = errors::As<GRPCStatusError>(err);
  // Code 1 is "Canceled" in the table of GRPCCodeName.
  return st != nullptr && st->code() == 1;
}

bool IsHTTPTimeoutError(const Error& err) {
  if (err.ok()) return false;
  Error net = FindNetworkError(err);
  if (!net.ok() && net.Timeout()) return true;
  // Still finds the i/o deadline error when FindNetworkError stopped at another network error
  // before it.
  return errors::Is(err, base::IoDeadlineExceeded());
}

bool IsDownstreamError(const Error& err) {
  if (err.ok()) return false;
  // A plugin mark does not rule this out: a cancellation wrapped by PluginError is still
  // downstream.
  return HasErrorSource(err, kErrorSourceDownstream) || IsHTTPTimeoutError(err) ||
         IsCancelledError(err);
}

bool IsDownstreamHTTPError(const Error& err) {
  if (err.ok()) return false;
  return IsDownstreamError(err) || IsNetworkConnectionError(err) || IsDnsNotFoundError(err) ||
         IsTLSCertificateVerificationError(err) || IsUnexpectedEofError(err);
}

Status StatusFromError(const Error& err) {
  Error x = err;
  // With no error the loop is skipped and the result is 500, not 200, so callers must handle
  // success themselves.
  while (!x.ok()) {
    Status s = GuessStatus(x);
    // 500 here means that GuessStatus found nothing at this level, so the walk goes on. For a
    // downstream mark around a PathError caused by EACCES, the first round gives 500, and the
    // second strips the PathError and returns 401.
    if (s != kStatusInternal) return s;
    std::vector<Error> inner = x.Unwrap();
    // Only a single wrapped error is followed; joined errors end the walk.
    if (inner.size() != 1) break;
    x = inner.front();
  }
  return kStatusInternal;
}

}  // namespace tarnix::config
