// Error sources, per-query status codes and the rules that classify an arbitrary error as
// downstream, cancelled or timed out. Every failure that reaches the host is either the
// plugin's own ("plugin") or lies with something the plugin called ("downstream"). The rules
// look at error kinds along the chain of wrapped errors, never at message texts.
//
// Thread-safety: everything here is pure, except WithSource, which writes the per-call status
// source cell carried by the context (guarded by its own lock).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace tarnix::config {

// Where a failure lies: "plugin" or "downstream". Any other text (also the empty one) is not
// a valid source.
class ErrorSource {
 public:
  ErrorSource() = default;
  ErrorSource(std::string value) : value_(std::move(value)) {}    // NOLINT: implicit by design
  ErrorSource(const char* value) : value_(value ? value : "") {}  // NOLINT

  // True exactly for "plugin" and "downstream".
  bool IsValid() const;
  // The value when valid, "plugin" otherwise.
  std::string String() const;
  // The text as stored (may be empty or invalid).
  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const ErrorSource& a, const ErrorSource& b) {
    return a.value_ == b.value_;
  }

 private:
  std::string value_;
};

inline const ErrorSource kErrorSourcePlugin{"plugin"};
inline const ErrorSource kErrorSourceDownstream{"downstream"};

// An error that carries its source. Its text is the wrapped error's text; it unwraps to that
// error; it declares itself equal to every other ErrorWithSource with the same source.
class ErrorWithSource : public base::ErrorImpl {
 public:
  ErrorWithSource(ErrorSource source, base::Error err);

  const ErrorSource& Source() const { return source_; }
  const ErrorSource& GetErrorSource() const { return source_; }
  const base::Error& err() const { return err_; }

  std::vector<base::Error> Unwrap() const override;
  bool Is(const base::Error& target) const override;
  bool Timeout() const override { return err_.Timeout(); }

 private:
  ErrorSource source_;
  base::Error err_;
};

// `err` marked with `source` (no error stays no error).
base::Error NewErrorWithSource(base::Error err, ErrorSource source);
// `err` marked as downstream / plugin (no error stays no error).
base::Error DownstreamError(base::Error err);
base::Error PluginError(base::Error err);

// Formats like errors::Errorf (a %w argument is wrapped) and marks the result downstream.
base::Error DownstreamErrorfArgs(std::string_view format, const std::vector<base::FmtArg>& args);
template <class... Args>
base::Error DownstreamErrorf(std::string_view format, const Args&... args) {
  return DownstreamErrorfArgs(format, std::vector<base::FmtArg>{base::FmtArg(args)...});
}

// Whether some member of the chain of `err` is an ErrorWithSource with `source`.
bool HasErrorSource(const base::Error& err, const ErrorSource& source);

// A failed gRPC call as a status: a code (the gRPC code numbers, Canceled = 1, Unknown = 2,
// ...), a message and optional binary details (a serialised google.rpc.Status). Text:
// "rpc error: code = <Name> desc = <message>".
class GRPCStatusError : public base::ErrorImpl {
 public:
  GRPCStatusError(int code, std::string message, std::string details = "");
  int code() const { return code_; }
  const std::string& status_message() const { return status_message_; }
  const std::string& details() const { return details_; }

 private:
  int code_;
  std::string status_message_;
  std::string details_;
};
base::Error GRPCStatusErr(int code, std::string message, std::string details = "");
// The name of a gRPC code ("OK", "Canceled", "Unknown", ...; "Code(<n>)" when unknown).
std::string GRPCCodeName(int code);

// An HTTP-like status code of a query result.
class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int code) : code_(code) {}  // NOLINT: implicit by design

  // 100 <= code < 600.
  bool IsValid() const { return code_ >= 100 && code_ < 600; }
  // The standard reason phrase of the code, "Internal Server Error" when it has none.
  std::string String() const;
  constexpr int code() const { return code_; }
  constexpr operator int() const { return code_; }  // NOLINT

 private:
  int code_ = 0;
};

inline constexpr Status kStatusUnknown{500};
inline constexpr Status kStatusOK{200};
inline constexpr Status kStatusInternal{500};
inline constexpr Status kStatusTimeout{504};
inline constexpr Status kStatusUnauthorized{401};
inline constexpr Status kStatusBadGateway{502};
inline constexpr Status kStatusNotImplemented{501};

// The standard HTTP reason phrase of `code`, or "" when it has none.
std::string_view HTTPStatusText(int code);

// ---- the per-call status source cell --------------------------------------------------------

// A child of `ctx` carrying a new status source cell that holds "plugin".
base::Context InitErrorSource(const base::Context& ctx);
// The text in the context's cell, or "plugin" when the context has no cell.
ErrorSource ErrorSourceFromContext(const base::Context& ctx);
// Writes `source` into the context's cell; fails with "the provided context does not have a
// status source" when there is none.
base::Error WithSource(const base::Context& ctx, const ErrorSource& source);
// Marks the call downstream (WithSource with "downstream").
base::Error WithDownstreamErrorSource(const base::Context& ctx);

// ---- classification ---------------------------------------------------------------------------

// The error is a context cancellation, or a gRPC status error with code Canceled.
bool IsCancelledError(const base::Error& err);
// The error carries a network error that reports a timeout, or is the i/o deadline error.
bool IsHTTPTimeoutError(const base::Error& err);
// Marked downstream, an HTTP time-out, or a cancellation.
bool IsDownstreamError(const base::Error& err);
// IsDownstreamError, or a connection failure, an unknown host, a certificate failure or an
// unexpected end of stream.
bool IsDownstreamHTTPError(const base::Error& err);

// Guesses a status code from an error, walking down its chain: 504 for a timeout, 401 for a
// permission failure, 502 for a connection failure, else 500.
Status StatusFromError(const base::Error& err);

}  // namespace tarnix::config
