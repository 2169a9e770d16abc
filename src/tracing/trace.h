// The tracing API: span contexts (trace and span IDs, flags, trace state), spans, tracers and
// tracer providers, after the OpenTelemetry data model. A span is carried in a base::Context;
// the context functions below put it in and take it out. Interfaces here are implemented by the
// SDK (sdk.h) and by the no-op implementation used when tracing is off, which allocates nothing
// per span. All implementations are safe for concurrent use; a span may be changed from several
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace tarnix::tracing {

// A 16-byte trace ID; all zero is invalid.
class TraceID {
 public:
  TraceID() : bytes_{} {}
  explicit TraceID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  // From 32 lower-case hexadecimal digits; nullopt for another form.
  static std::optional<TraceID> FromHex(std::string_view hex);
  bool IsValid() const;
  // 32 lower-case hexadecimal digits.
  std::string Hex() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const TraceID& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_;
};

// An 8-byte span ID; all zero is invalid.
class SpanID {
 public:
  SpanID() : bytes_{} {}
  explicit SpanID(const std::array<uint8_t, 8>& bytes) : bytes_(bytes) {}
  static std::optional<SpanID> FromHex(std::string_view hex);
  bool IsValid() const;
  // 16 lower-case hexadecimal digits.
  std::string Hex() const;
  const std::array<uint8_t, 8>& bytes() const { return bytes_; }
  bool operator==(const SpanID& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, 8> bytes_;
};

// W3C trace flags; bit 0 is "sampled".
inline constexpr uint8_t kTraceFlagsSampled = 0x01;

// The part of a span that crosses process boundaries. Immutable value.
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(TraceID trace_id, SpanID span_id, uint8_t flags, std::string trace_state, bool remote)
      : trace_id_(trace_id),
        span_id_(span_id),
        flags_(flags),
        remote_(remote),
        trace_state_(std::move(trace_state)) {}

  const TraceID& trace_id() const { return trace_id_; }
  const SpanID& span_id() const { return span_id_; }
  uint8_t flags() const { return flags_; }
  bool IsSampled() const { return (flags_ & kTraceFlagsSampled) != 0; }
  // Whether the context was extracted from a remote caller.
  bool IsRemote() const { return remote_; }
  // The W3C "tracestate" text as received (empty when none).
  const std::string& trace_state() const { return trace_state_; }
  // Both IDs valid.
  bool IsValid() const { return trace_id_.IsValid() && span_id_.IsValid(); }
  SpanContext WithRemote(bool remote) const {
    SpanContext c = *this;
    c.remote_ = remote;
    return c;
  }

 private:
  TraceID trace_id_;
  SpanID span_id_;
  uint8_t flags_ = 0;
  bool remote_ = false;
  std::string trace_state_;
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

// Span status codes of the data model.
enum class StatusCode { kUnset, kOk, kError };

// An attribute value: text, 64-bit integer, float, boolean or a list of texts. The constructors
// keep a text literal a text (never a boolean).
class AttributeValue {
 public:
  using Variant = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

  AttributeValue() : v_(std::string()) {}
  AttributeValue(const char* s) : v_(std::string(s ? s : "")) {}
  AttributeValue(std::string_view s) : v_(std::string(s)) {}
  AttributeValue(const std::string& s) : v_(s) {}
  AttributeValue(std::string&& s) : v_(std::move(s)) {}
  AttributeValue(bool b) : v_(b) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  AttributeValue(T i) : v_(static_cast<int64_t>(i)) {}
  AttributeValue(double d) : v_(d) {}
  AttributeValue(float d) : v_(static_cast<double>(d)) {}
  AttributeValue(std::vector<std::string> list) : v_(std::move(list)) {}

  const Variant& value() const { return v_; }
  bool operator==(const AttributeValue& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

struct KeyValue {
  std::string key;
  AttributeValue value;
  bool operator==(const KeyValue& o) const { return key == o.key && value == o.value; }
};
using Attributes = std::vector<KeyValue>;

// Options of Tracer::Start.
struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
  // Start time; now when absent.
  std::optional<base::Time> start_time;
  // Ignore the span in the context: start a new trace.
  bool new_root = false;
};

// A span: one timed operation of a trace. After End, changes are ignored.
class Span {
 public:
  virtual ~Span() = default;

  virtual const SpanContext& GetSpanContext() const = 0;
  // Whether changes are recorded (false for no-op and unsampled spans).
  virtual bool IsRecording() const = 0;
  // Sets or replaces an attribute.
  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  virtual void SetAttributes(Attributes attributes) = 0;
  virtual void AddEvent(std::string_view name, Attributes attributes = {}) = 0;
  // Records an error as an "exception" event with "exception.type" and "exception.message".
  // Does not change the status.
  virtual void RecordError(const base::Error& error) = 0;
  // Sets the status; a description is kept only with kError. Ok is final; Unset never replaces
  // another status.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  virtual void SetName(std::string_view name) = 0;
  // Ends the span (at most once).
  virtual void End(std::optional<base::Time> end_time = std::nullopt) = 0;
};
using SpanSharedPtr = std::shared_ptr<Span>;

// Makes spans. Start derives a context that carries the new span (the child of the span in
// `ctx`, unless new_root); the span must be ended by the caller.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::pair<base::Context, SpanSharedPtr> Start(const base::Context& ctx,
                                                        std::string_view name,
                                                        const StartOptions& options = {}) = 0;
};
using TracerSharedPtr = std::shared_ptr<Tracer>;

// The source of tracers; owns the export pipeline.
class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // A tracer for one instrumentation scope.
  virtual TracerSharedPtr GetTracer(std::string_view name, std::string_view version = {}) = 0;
  // Exports pending spans.
  virtual base::Error ForceFlush(const base::Context& ctx) { return {}; }
  // Flushes and stops the pipeline; later spans are not exported. Bounded by ctx's deadline.
  virtual base::Error Shutdown(const base::Context& ctx) { return {}; }
};
using TracerProviderSharedPtr = std::shared_ptr<TracerProvider>;

// ---- context -----------------------------------------------------------------------------

// A context carrying `span` as the current span.
base::Context ContextWithSpan(const base::Context& ctx, SpanSharedPtr span);
// A context carrying a span context received from a remote caller (a non-recording span).
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, const SpanContext& sc);
// The current span of `ctx`, or the shared no-op span (never nullptr).
SpanSharedPtr SpanFromContext(const base::Context& ctx);
// The span context of the current span (invalid when none). No copy of the span is kept.
SpanContext SpanContextFromContext(const base::Context& ctx);

// A span that records nothing and carries a fixed span context.
class NonRecordingSpan : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(std::string_view, AttributeValue) override {}
  void SetAttributes(Attributes) override {}
  void AddEvent(std::string_view, Attributes) override {}
  void RecordError(const base::Error&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void End(std::optional<base::Time>) override {}

 private:
  SpanContext sc_;
};

// The shared span with an invalid context, returned where no span exists.
const SpanSharedPtr& NoopSpan();

// ---- no-op implementation ----------------------------------------------------------------

// A tracer that makes no spans: Start returns the given context unchanged and the span of that
// context (or the shared no-op span), so the caller's span context still propagates. No
// allocation per call.
class NoopTracer : public Tracer {
 public:
  std::pair<base::Context, SpanSharedPtr> Start(const base::Context& ctx, std::string_view name,
                                                const StartOptions& options = {}) override;
};

class NoopTracerProvider : public TracerProvider {
 public:
  TracerSharedPtr GetTracer(std::string_view name, std::string_view version = {}) override;
};

// ---- tenant ------------------------------------------------------------------------------

// The tenant ID of the call, stored by the request framework's tenant middleware and read by
// DefaultTracer (and the instance cache key).
base::Context WithTenantID(const base::Context& ctx, std::string tenant_id);
// The tenant ID in `ctx`, or nullptr when there is none.
const std::string* TenantIDFromContext(const base::Context& ctx);

}  // namespace tarnix::tracing
