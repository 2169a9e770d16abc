#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <forward_list>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace tarnix::log {
namespace {

constexpr std::string_view kUnsupportedWarning =
    "logging contained values that don't serialize to json";

// ---- process-wide output --------------------------------------------------------------------

std::mutex& OutputSetupMutex() {
  static std::mutex mu;
  return mu;
}

// The lock around writes to the log output, so lines of all loggers stay whole whatever their
// length. A line of at most PIPE_BUF bytes goes out in one write() that pipes (and files)
// never split or mix with others, so such lines only take the lock shared and are written
// concurrently; a longer line may need several writes and takes it exclusively.
std::shared_mutex& WriteMutex() {
  static std::shared_mutex mu;
  return mu;
}

std::atomic<int> g_output_fd{-1};

// Taken while static objects are built, before anything can replace fd 2.
[[maybe_unused]] const bool kPinnedAtStart = (PinOriginalStderr(), true);

void WriteUnlocked(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere to report a failing log write.
    off += static_cast<size_t>(n);
  }
}

void WriteAll(int fd, const std::string& line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> lock(WriteMutex());
    WriteUnlocked(fd, line);
  } else {
    std::unique_lock<std::shared_mutex> lock(WriteMutex());
    WriteUnlocked(fd, line);
  }
}

// ---- values ---------------------------------------------------------------------------------

bool JSONAllFinite(const base::JSON& j) {
  switch (j.type()) {
    case base::JSON::value_t::number_float:
      return std::isfinite(j.get<double>());
    case base::JSON::value_t::array:
    case base::JSON::value_t::object:
      for (const auto& e : j) {
        if (!JSONAllFinite(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Appends the pairs of `args` to `out`, moving a dangling last value under kMissingKey.
void AppendPairs(Args& out, const Args& args) {
  size_t paired = args.size() - args.size() % 2;
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(paired));
  if (paired < args.size()) {
    out.emplace_back(kMissingKey);
    out.push_back(args.back());
  }
}

// The same, moving the values out of `args`.
void AppendPairs(Args& out, Args&& args) {
  if (args.size() % 2 != 0) {
    Value last = std::move(args.back());
    args.pop_back();
    args.emplace_back(kMissingKey);
    args.push_back(std::move(last));
  }
  if (out.empty()) {
    out = std::move(args);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
}

// The local time of a line. The date, time and zone are worked out once per second and
// thread (and again whenever TZ changes); only the microseconds change within a second.
std::string LocalTimestamp(base::Time now) {
  struct Cache {
    int64_t second = std::numeric_limits<int64_t>::min();
    bool has_tz = false;
    std::string tz;
    std::string text;
    size_t micros_at = std::string::npos;
  };
  thread_local Cache cache;
  int64_t nanos = now.time_since_epoch().count();
  int64_t second = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --second;
  }
  const char* tz = std::getenv("TZ");
  bool same_zone = tz ? cache.has_tz && cache.tz == tz : !cache.has_tz;
  if (second != cache.second || !same_zone || cache.micros_at == std::string::npos) {
    cache.text = base::FormatLocalMicros(now);
    cache.second = second;
    cache.has_tz = tz != nullptr;
    cache.tz = tz ? tz : "";
    size_t dot = cache.text.find('.');
    cache.micros_at =
        dot != std::string::npos && dot + 7 <= cache.text.size() ? dot + 1 : std::string::npos;
    return cache.text;
  }
  std::string out = cache.text;
  int64_t micros = frac / 1000;
  for (int i = 5; i >= 0; --i) {
    out[cache.micros_at + static_cast<size_t>(i)] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  return out;
}

// ---- the JSON-lines logger ------------------------------------------------------------------

class JSONLogger final : public Logger {
 public:
  JSONLogger(LoggerOptions options, Args implied)
      : options_(std::move(options)), implied_(std::move(implied)) {
    if (options_.level == log::Level::kNoLevel) options_.level = log::Level::kDebug;
  }

  void Log(log::Level level, std::string_view message, const Args& args) const override {
    if (!Enabled(level)) return;
    base::Time now = base::Now();

    Value level_value(LevelName(level));
    Value message_value(message);
    Value module_value(options_.name);
    Value time_value(LocalTimestamp(now));
    // The members in the order they are given; a later one replaces an earlier one of the same
    // key once they are sorted.
    Fields fixed{{"@level", &level_value}, {"@message", &message_value}};
    if (!options_.name.empty()) fixed.push_back({"@module", &module_value});
    fixed.push_back({"@timestamp", &time_value});
    Fields fields;
    fields.reserve(fixed.size() + implied_.size() / 2 + args.size() / 2 + 1);
    fields.insert(fields.end(), fixed.begin(), fixed.end());

    // Keys that are not texts, in their printed form (list nodes keep the views valid; an
    // empty list allocates nothing).
    std::forward_list<std::string> printed_keys;
    auto add_pairs = [&](const Args& pairs) {
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        fields.push_back({KeyView(pairs[i], printed_keys), &pairs[i + 1]});
      }
    };
    add_pairs(implied_);
    Args call_pairs;
    if (args.size() % 2 != 0) AppendPairs(call_pairs, args);
    add_pairs(args.size() % 2 != 0 ? call_pairs : args);

    std::string line;
    line.reserve(256);
    switch (Encode(SortedUnique(fields), line)) {
      case EncodeResult::kOk:
        break;
      case EncodeResult::kNoJson: {
        Value warn_value(kUnsupportedWarning);
        fixed.push_back({"@warn", &warn_value});
        line.clear();
        if (Encode(SortedUnique(fixed), line) != EncodeResult::kOk) return;
        break;
      }
      case EncodeResult::kFailed:
        return;
    }
    WriteAll(options_.fd >= 0 ? options_.fd : OutputFd(), line);
  }

  bool Enabled(log::Level level) const override {
    return level != log::Level::kNoLevel && level >= options_.level;
  }

  log::Level Level() const override {
    return options_.level <= log::Level::kDebug ? log::Level::kDebug : options_.level;
  }

  LoggerSharedPtr WithArgs(Args args) const override {
    Args implied;
    implied.reserve(implied_.size() + args.size() + 1);
    implied = implied_;
    AppendPairs(implied, std::move(args));
    return std::make_shared<JSONLogger>(options_, std::move(implied));
  }

  LoggerSharedPtr FromContext(const base::Context& ctx) const override {
    return WithArgs(ContextualAttributes(ctx));
  }

 private:
  enum class EncodeResult { kOk, kNoJson, kFailed };
  using Fields = std::vector<std::pair<std::string_view, const Value*>>;

  static std::string_view KeyView(const Value& key, std::forward_list<std::string>& printed) {
    if (key.kind() == Value::Kind::kString) return key.text();
    return printed.emplace_front(key.Printed());
  }

  // Sorts the members by key in byte order and keeps, of each key, the one given last.
  static Fields& SortedUnique(Fields& fields) {
    // A line has a few dozen members at most: a stable insertion sort beats a merge sort with
    // its scratch buffer.
    for (size_t i = 1; i < fields.size(); ++i) {
      auto item = fields[i];
      size_t j = i;
      for (; j > 0 && item.first < fields[j - 1].first; --j) fields[j] = fields[j - 1];
      fields[j] = item;
    }
    size_t out = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
      fields[out++] = fields[i];
    }
    fields.resize(out);
    return fields;
  }

  // Writes the object and a newline. Like an encoder walking the sorted keys, the first value
  // that fails decides the outcome.
  static EncodeResult Encode(const Fields& fields, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : fields) {
      if (!first) out.push_back(',');
      first = false;
      base::AppendJSONString(out, key);
      out.push_back(':');
      if (!value->AppendJSON(out)) {
        return value->kind() == Value::Kind::kNoJson ? EncodeResult::kNoJson
                                                     : EncodeResult::kFailed;
      }
    }
    out.append("}\n");
    return EncodeResult::kOk;
  }

  LoggerOptions options_;
  // Normalised pairs (even length) carried by every line.
  Args implied_;
};

const base::ContextKey<Args> kContextualAttributesKey("log.contextual_attributes");

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kNoLevel:
      break;
  }
  return "";
}

// ---- Value ----------------------------------------------------------------------------------

Value::Value(const base::Error& e) : kind_(e.ok() ? Kind::kNull : Kind::kString) {
  if (!e.ok()) s_ = e.Message();
}

Value::Value(base::Time t) : kind_(Kind::kString), s_(base::FormatRFC3339Nano(t)) {}

Value::Value(const base::JSON& j) : kind_(Kind::kJson), json_(std::make_shared<base::JSON>(j)) {}

Value::Value(base::JSON&& j)
    : kind_(Kind::kJson), json_(std::make_shared<base::JSON>(std::move(j))) {}

Value Value::NoJSON(std::string printed) {
  Value v;
  v.kind_ = Kind::kNoJson;
  v.s_ = std::move(printed);
  return v;
}

std::string Value::Printed() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return base::FormatFloat(f_, 'g', -1, bits_);
    case Kind::kJson:
      return base::WriteJSON(*json_);
    case Kind::kString:
    case Kind::kNoJson:
      break;
  }
  return s_;
}

bool Value::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out.append("null");
      return true;
    case Kind::kBool:
      out.append(i_ ? "true" : "false");
      return true;
    case Kind::kInt:
      out.append(std::to_string(i_));
      return true;
    case Kind::kUint:
      out.append(std::to_string(u_));
      return true;
    case Kind::kFloat:
      if (!std::isfinite(f_)) return false;
      base::AppendJSONFloat(out, f_, bits_);
      return true;
    case Kind::kString:
      base::AppendJSONString(out, s_);
      return true;
    case Kind::kJson:
      if (!JSONAllFinite(*json_)) return false;
      base::AppendJSON(out, *json_);
      return true;
    case Kind::kNoJson:
      break;
  }
  return false;
}

// ---- loggers --------------------------------------------------------------------------------

LoggerSharedPtr DefaultLogger() {
  static const LoggerSharedPtr logger = std::make_shared<JSONLogger>(LoggerOptions{}, Args{});
  return logger;
}

LoggerSharedPtr FromContext(const base::Context& ctx) { return DefaultLogger()->FromContext(ctx); }

void LogFromContext(const base::Context& ctx, Level level, std::string_view message) {
  static const LoggerSharedPtr& logger = *new LoggerSharedPtr(DefaultLogger());
  if (!logger->Enabled(level)) return;
  // The default logger carries no pairs of its own, so the attributes as the call's pairs give
  // the line of a logger made from the context (an odd list is completed the same way).
  const Args* attrs = ctx.Value(kContextualAttributesKey);
  static const Args* const kNone = new Args();
  logger->Log(level, message, attrs ? *attrs : *kNone);
}

LoggerSharedPtr NewLoggerArgs(Args args) {
  return NewLoggerWithOptions(LoggerOptions{}, std::move(args));
}

LoggerSharedPtr NewLoggerWithOptions(LoggerOptions options, Args args) {
  Args implied;
  AppendPairs(implied, args);
  return std::make_shared<JSONLogger>(std::move(options), std::move(implied));
}

// ---- output ---------------------------------------------------------------------------------

void PinOriginalStderr() {
  std::lock_guard<std::mutex> lock(OutputSetupMutex());
  if (g_output_fd.load(std::memory_order_acquire) >= 0) return;
  int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  g_output_fd.store(fd >= 0 ? fd : 2, std::memory_order_release);
}

int OutputFd() {
  int fd = g_output_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  PinOriginalStderr();
  return g_output_fd.load(std::memory_order_acquire);
}

int SetOutputFd(int fd) {
  std::lock_guard<std::mutex> lock(OutputSetupMutex());
  int previous = g_output_fd.load(std::memory_order_acquire);
  if (previous < 0) {
    int dup_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    previous = dup_fd >= 0 ? dup_fd : 2;
  }
  g_output_fd.store(fd, std::memory_order_release);
  return previous;
}

// ---- contextual attributes ------------------------------------------------------------------

base::Context WithContextualAttributes(const base::Context& ctx, const Args& attrs) {
  Args combined;
  if (const Args* existing = ctx.Value(kContextualAttributesKey)) combined = *existing;
  combined.insert(combined.end(), attrs.begin(), attrs.end());
  return ctx.With(kContextualAttributesKey, std::move(combined));
}

base::Context WithContextualAttributes(const base::Context& ctx, Args&& attrs) {
  const Args* existing = ctx.Value(kContextualAttributesKey);
  if (existing == nullptr || existing->empty()) {
    return ctx.With(kContextualAttributesKey, std::move(attrs));
  }
  Args combined;
  combined.reserve(existing->size() + attrs.size());
  combined = *existing;
  combined.insert(combined.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return ctx.With(kContextualAttributesKey, std::move(combined));
}

Args ContextualAttributes(const base::Context& ctx) {
  const Args* attrs = ctx.Value(kContextualAttributesKey);
  return attrs ? *attrs : Args{};
}

Args ContextualAttributesFromIncomingContext(const std::vector<std::string>& metadata_values) {
  constexpr std::string_view kSeparator = ":::";
  Args out;
  for (const std::string& v : metadata_values) {
    size_t at = v.find(kSeparator);
    if (at == std::string::npos) continue;
    std::string_view key(v.data(), at);
    std::string_view value(v.data() + at + kSeparator.size(), v.size() - at - kSeparator.size());
    if (key.empty() || value.empty() || value.find(kSeparator) != std::string_view::npos) continue;
    out.emplace_back(key);
    out.emplace_back(value);
  }
  return out;
}

}  // namespace tarnix::log
