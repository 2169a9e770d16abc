/*
 * Implements the hexadecimal form of trace and span IDs, the storage of the current span and
 * tenant ID in a context, and the no-op tracer. Spans and tenant IDs travel under two keys private
 * to this code, so other code goes through the functions here. Lookups of a span fall back to one
 * shared non-recording span instead of null.
 */
#include "tracing/trace.h"

namespace tarnix::tracing {
namespace {

const base::ContextKey<SpanSharedPtr> kSpanKey("tracing.span");
const base::ContextKey<std::string> kTenantKey("tracing.tenant_id");

// Upper-case digits are refused, as the W3C trace context format requires lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly two digits per byte: "4b" gives 4 << 4 | 11, which is 75. On failure out may be
// partly written, so callers must discard it.
template <size_t N>
bool ParseHex(std::string_view hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes)
    if (b) return true;
  return false;
}

}  // namespace

// Takes exactly 32 digits. An ID of all zeros parses successfully; callers that need a usable one
// must also check IsValid.
std::optional<TraceID> TraceID::FromHex(std::string_view hex) {
  std::array<uint8_t, 16> b;
  if (!ParseHex(hex, b)) return std::nullopt;
  return TraceID(b);
}
bool TraceID::IsValid() const { return AnyNonZero(bytes_); }
std::string TraceID::Hex() const { return ToHex(bytes_); }

std::optional<SpanID> SpanID::FromHex(std::string_view hex) {
  std::array<uint8_t, 8> b;
  if (!ParseHex(hex, b)) return std::nullopt;
  return SpanID(b);
}
bool SpanID::IsValid() const { return AnyNonZero(bytes_); }
std::string SpanID::Hex() const { return ToHex(bytes_); }

base::Context ContextWithSpan(const base::Context& ctx, SpanSharedPtr span) {
  return ctx.With(kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, const SpanContext& sc) {
  return ContextWithSpan(ctx, std::make_shared<NonRecordingSpan>(sc.WithRemote(true)));
}

// One span serves the whole process and is never destroyed, so the returned reference stays valid
// during exit.
const SpanSharedPtr& NoopSpan() {
  static const SpanSharedPtr* span =
      new SpanSharedPtr(std::make_shared<NonRecordingSpan>(SpanContext()));
  return *span;
}

// Never returns null: a missing key and a stored null pointer both give the no-op span.
SpanSharedPtr SpanFromContext(const base::Context& ctx) {
  const SpanSharedPtr* span = ctx.Value(kSpanKey);
  if (span == nullptr || *span == nullptr) return NoopSpan();
  return *span;
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  const SpanSharedPtr* span = ctx.Value(kSpanKey);
  if (span == nullptr || *span == nullptr) return SpanContext();
  return (*span)->GetSpanContext();
}

std::pair<base::Context, SpanSharedPtr> NoopTracer::Start(const base::Context& ctx,
                                                          std::string_view,
                                                          const StartOptions& options) {
  // A new root must not continue the caller's trace, so the parent is not even looked up. The
  // context is returned unchanged here and below, and SpanFromContext on it still finds the
  // earlier span.
  if (options.new_root) return {ctx, NoopSpan()};
  const SpanSharedPtr* span = ctx.Value(kSpanKey);
  // Only a non-recording parent is handed back: ending it is harmless.
  if (span != nullptr && *span != nullptr && !(*span)->IsRecording()) return {ctx, *span};
  return {ctx, NoopSpan()};
}

TracerSharedPtr NoopTracerProvider::GetTracer(std::string_view, std::string_view) {
  static const TracerSharedPtr* tracer = new TracerSharedPtr(std::make_shared<NoopTracer>());
  return *tracer;
}

base::Context WithTenantID(const base::Context& ctx, std::string tenant_id) {
  return ctx.With(kTenantKey, std::move(tenant_id));
}

// Returns null when no tenant was set. The pointer refers to the value held by the context, so
// copy the string if it must outlive that.
const std::string* TenantIDFromContext(const base::Context& ctx) { return ctx.Value(kTenantKey); }

}  // namespace tarnix::tracing
