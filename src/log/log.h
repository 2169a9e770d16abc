// Structured logging: a fixed message plus key/value pairs, written as one compact JSON object
// per line to the process's log output (by default the standard error the process started
// with), which the host reads. Loggers are immutable after construction and safe for concurrent
// use; With and FromContext return new loggers and never change the receiver. Each line is
// handed to the output in a single write under an output lock, so lines from concurrent threads
// never interleave.
//
// Line format: keys in ascending byte order; "@level", "@message", "@module" (only for named
// loggers), "@timestamp" (local time, six fractional digits, zone Z or +hh:mm), then the pairs.
// The logger's own pairs come first, the call's pairs after them; a repeated key keeps its last
// value; an odd list puts its last value under "EXTRA_VALUE_AT_END". A value with no JSON form
// (see Value::NoJSON) makes the line be written without its pairs and with "@warn"; a value that
// fails to encode (a NaN or infinite float) drops the whole line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace tarnix::log {

// Log levels; a logger emits the lines at or above its level.
enum class Level : int {
  kNoLevel = 0,
  kTrace = 1,
  kDebug = 2,
  kInfo = 3,
  kWarn = 4,
  kError = 5,
};

// "trace", "debug", "info", "warn", "error"; "" for kNoLevel.
const char* LevelName(Level level);

// The key that holds the last value of an odd-length argument list.
inline constexpr std::string_view kMissingKey = "EXTRA_VALUE_AT_END";
// The gRPC metadata key whose values carry extra contextual attributes ("key:::value").
inline constexpr std::string_view kLoggerParamsMetadataKey = "loggerParamsCtxMetadata";

namespace internal {
template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<
    T, std::enable_if_t<std::is_same_v<decltype(std::declval<const T&>().String()), std::string>>>
    : std::true_type {};
}  // namespace internal

// One key or value of a log call, type-erased. Built implicitly from the supported types and
// keeps their JSON typing:
//   texts (const char*, std::string, std::string_view, char)  -> JSON string
//   bool                                                      -> JSON boolean
//   integers, floats                                          -> JSON number (float32 keeps its
//                                                                shortest float32 form)
//   base::Error                                               -> its message (null when empty)
//   std::chrono durations                                     -> integer nanoseconds (pass
//                                                                base::FormatDuration(d) for a
//                                                                "1.5s" text)
//   base::Time                                                -> RFC 3339 text in UTC
//   base::JSON and anything nlohmann::json converts from
//   (std::vector<std::string>, std::map<std::string, T>, ...) -> that JSON value
//   anything with `std::string String() const`               -> JSON string of String()
//   std::nullptr_t                                            -> null
//   std::function / function pointers                         -> no JSON form (see NoJSON)
// When used as a key, a value that is not a text is written as its printed form (numbers in
// decimal, JSON values as compact JSON, ...).
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kJson, kNoJson };

  Value() : kind_(Kind::kNull) {}
  Value(std::nullptr_t) : kind_(Kind::kNull) {}
  Value(bool v) : kind_(Kind::kBool), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_signed_v<T>,
                                      int> = 0>
  Value(T v) : kind_(Kind::kInt), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                      int> = 0>
  Value(T v) : kind_(Kind::kUint), u_(v) {}
  Value(char c) : kind_(Kind::kString), s_(1, c) {}
  Value(float v) : kind_(Kind::kFloat), f_(v), bits_(32) {}
  Value(double v) : kind_(Kind::kFloat), f_(v) {}
  Value(long double v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  Value(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  Value(std::string_view s) : kind_(Kind::kString), s_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), s_(s) {}
  Value(std::string&& s) : kind_(Kind::kString), s_(std::move(s)) {}
  Value(const base::Error& e);
  Value(base::Time t);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kInt), i_(std::chrono::duration_cast<base::Duration>(d).count()) {}
  Value(const base::JSON& j);
  Value(base::JSON&& j);
  // Values nlohmann::json converts from (containers of texts and numbers, maps, ...).
  template <class T,
            std::enable_if_t<!std::is_same_v<std::decay_t<T>, base::JSON> &&
                                 !std::is_same_v<std::decay_t<T>, Value> &&
                                 !internal::HasString<std::decay_t<T>>::value &&
                                 std::is_constructible_v<base::JSON, const T&> &&
                                 !std::is_convertible_v<const T&, std::string_view> &&
                                 !std::is_arithmetic_v<T> && !std::is_pointer_v<std::decay_t<T>>,
                             int> = 0>
  Value(const T& v) : Value(base::JSON(v)) {}
  // Any value with a `std::string String() const` member is written as that text.
  template <class T, std::enable_if_t<internal::HasString<T>::value, int> = 0>
  Value(const T& v) : kind_(Kind::kString), s_(v.String()) {}
  // Functions have no JSON form.
  template <class Sig>
  Value(const std::function<Sig>&) : kind_(Kind::kNoJson), s_("func") {}
  template <class R, class... A>
  Value(R (*)(A...)) : kind_(Kind::kNoJson), s_("func") {}

  // A value with no JSON form; `printed` is its text when used as a key.
  static Value NoJSON(std::string printed);

  Kind kind() const { return kind_; }
  // The text of a kString value ("" for other kinds).
  const std::string& text() const { return s_; }
  // The printed (%v-like) form: texts as they are, numbers in decimal / shortest form, JSON
  // values compact.
  std::string Printed() const;
  // Appends the JSON form. Returns false when the value cannot be encoded (non-finite float,
  // also inside a JSON value, or a kNoJson value).
  bool AppendJSON(std::string& out) const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string s_;
  std::shared_ptr<const base::JSON> json_;
};

// A flat list of alternating keys and values.
using Args = std::vector<Value>;

class Logger;
using LoggerSharedPtr = std::shared_ptr<Logger>;

// The logger interface all code logs through. The variadic helpers take alternating keys and
// values: logger->Info("Plugin Request Started", "endpoint", "queryData", "n", 3).
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Trace(std::string_view message, const A&... args) const {
    if (Enabled(log::Level::kTrace)) Log(log::Level::kTrace, message, Args{Value(args)...});
  }
  template <class... A>
  void Debug(std::string_view message, const A&... args) const {
    if (Enabled(log::Level::kDebug)) Log(log::Level::kDebug, message, Args{Value(args)...});
  }
  template <class... A>
  void Info(std::string_view message, const A&... args) const {
    if (Enabled(log::Level::kInfo)) Log(log::Level::kInfo, message, Args{Value(args)...});
  }
  template <class... A>
  void Warn(std::string_view message, const A&... args) const {
    if (Enabled(log::Level::kWarn)) Log(log::Level::kWarn, message, Args{Value(args)...});
  }
  template <class... A>
  void Error(std::string_view message, const A&... args) const {
    if (Enabled(log::Level::kError)) Log(log::Level::kError, message, Args{Value(args)...});
  }
  // A new logger that adds the pairs to every line.
  template <class... A>
  LoggerSharedPtr With(const A&... args) const {
    return WithArgs(Args{Value(args)...});
  }

  // Writes one line at `level` (nothing when the level is below the logger's).
  virtual void Log(log::Level level, std::string_view message, const Args& args) const = 0;
  // Whether lines at `level` are written.
  virtual bool Enabled(log::Level level) const = 0;
  // The logger's level: kDebug when debug lines are written (also when trace lines are), else
  // kInfo, kWarn or kError, else kNoLevel.
  virtual log::Level Level() const = 0;
  // A new logger whose lines carry this logger's pairs followed by `args`.
  virtual LoggerSharedPtr WithArgs(Args args) const = 0;
  // A new logger that adds the contextual attributes stored in `ctx` (none when absent).
  virtual LoggerSharedPtr FromContext(const base::Context& ctx) const = 0;
};

// Settings of a logger made with NewLoggerWithOptions.
struct LoggerOptions {
  // Lowest level written; kNoLevel means kDebug.
  log::Level level = log::Level::kDebug;
  // Written as "@module" when not empty.
  std::string name;
  // Output file descriptor; -1 means the process-wide log output (OutputFd()), looked up at
  // every line so SetOutputFd applies to existing loggers.
  int fd = -1;
};

// The process's logger: level debug, no name, no pairs, process-wide output.
LoggerSharedPtr DefaultLogger();
// A new logger with the default settings whose lines carry `args`.
LoggerSharedPtr NewLoggerArgs(Args args);
template <class... A>
LoggerSharedPtr NewLogger(const A&... args) {
  return NewLoggerArgs(Args{Value(args)...});
}
// DefaultLogger()->FromContext(ctx): the default logger with the context's attributes.
LoggerSharedPtr FromContext(const base::Context& ctx);
// Writes `message` at `level` through the default logger with the contextual attributes of
// `ctx`: the line FromContext(ctx)->Log(level, message, {}) writes, without making that logger
// first (and nothing at all when the level is not enabled).
void LogFromContext(const base::Context& ctx, log::Level level, std::string_view message);
// A logger with explicit settings (the handshake layer logs at trace level with it).
LoggerSharedPtr NewLoggerWithOptions(LoggerOptions options, Args args = {});

// ---- process-wide output ------------------------------------------------------------------

// Takes a private duplicate of the current fd 2 as the log output, unless one was taken or an
// output was set already. Idempotent and thread-safe. Runs at process start; call it again
// before replacing fd 2 (dup2) to make sure the log keeps going to the original stderr.
void PinOriginalStderr();
// The current log output descriptor (pins the original stderr on first use).
int OutputFd();
// Makes `fd` the process-wide log output and returns the previous one. The caller keeps
// ownership of `fd`; the log never closes it.
int SetOutputFd(int fd);

// ---- contextual attributes ----------------------------------------------------------------

// A new context whose contextual attributes are the existing ones (if any) followed by `attrs`
// (alternating keys and values).
base::Context WithContextualAttributes(const base::Context& ctx, const Args& attrs);
base::Context WithContextualAttributes(const base::Context& ctx, Args&& attrs);
// The contextual attributes stored in `ctx` (empty when absent).
Args ContextualAttributes(const base::Context& ctx);
// The pairs carried by the values of the incoming gRPC metadata entry "loggerParamsCtxMetadata",
// in order: each value split at ":::" that gives exactly two non-empty parts yields key, value;
// other values are ignored.
Args ContextualAttributesFromIncomingContext(const std::vector<std::string>& metadata_values);

}  // namespace tarnix::log
