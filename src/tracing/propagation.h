// Context propagation across process boundaries: W3C trace context ("traceparent",
// "tracestate"), W3C baggage ("baggage") and Jaeger ("uber-trace-id"), and composites of them.
// Propagators are immutable and safe for concurrent use; carriers are per-request adapters over
// header maps and gRPC metadata and are not thread-safe.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/string_ref.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tracing/trace.h"

namespace tarnix::tracing {

// Read/write access to the key/value pairs of a request.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The first value of `key` (matched as the carrier's protocol requires), "" when absent.
  virtual std::string Get(std::string_view key) const = 0;
  // Replaces all values of `key` with `value`.
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// HTTP headers in a std::map or std::multimap of name -> value, or name -> list of values.
// Names match case-insensitively; Set stores the canonical form ("Traceparent").
template <class Map>
class HeaderCarrier : public TextMapCarrier {
 public:
  explicit HeaderCarrier(Map& headers) : headers_(headers) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  Map& headers_;
};
using HTTPHeaderCarrier = HeaderCarrier<std::multimap<std::string, std::string>>;
using HTTPHeaderMapCarrier = HeaderCarrier<std::map<std::string, std::string>>;
using HTTPHeaderListCarrier = HeaderCarrier<std::map<std::string, std::vector<std::string>>>;

// Incoming gRPC metadata (ServerContext::client_metadata(), or the metadata an interceptor
// receives). Read-only: Set does nothing. Keys are lower case.
class GRPCMetadataReader : public TextMapCarrier {
 public:
  explicit GRPCMetadataReader(const std::multimap<grpc::string_ref, grpc::string_ref>& md)
      : md_(md) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override;

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>& md_;
};

// Outgoing gRPC metadata of a client call; Set adds the entry with a lower-case key.
class GRPCClientContextWriter : public TextMapCarrier {
 public:
  explicit GRPCClientContextWriter(grpc::ClientContext& ctx) : ctx_(ctx) {}
  std::string Get(std::string_view) const override { return {}; }
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override { return {}; }

 private:
  grpc::ClientContext& ctx_;
};

// Writes a context's propagated state into a carrier and reads it back.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // A context derived from `ctx` with what the carrier holds (ctx itself when nothing).
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys the propagator uses.
  virtual std::vector<std::string> Fields() const = 0;
};
using TextMapPropagatorConstSharedPtr = std::shared_ptr<const TextMapPropagator>;

TextMapPropagatorConstSharedPtr TraceContextPropagator();
TextMapPropagatorConstSharedPtr BaggagePropagator();
TextMapPropagatorConstSharedPtr JaegerPropagator();
// Runs the members in order (extract: later members see and may override earlier results).
TextMapPropagatorConstSharedPtr CompositePropagator(
    std::vector<TextMapPropagatorConstSharedPtr> members);
// The members of a composite (empty for other propagators); for tests and diagnostics.
std::vector<TextMapPropagatorConstSharedPtr> PropagatorMembers(
    const TextMapPropagatorConstSharedPtr& p);
// "tracecontext", "baggage", "jaeger" or "composite".
std::string PropagatorName(const TextMapPropagatorConstSharedPtr& p);

// From a comma-separated list of "w3c" and "jaeger"; empty entries are skipped; no entry gives
// trace context plus baggage. Unknown entries fail with
// "unsupported OpenTelemetry propagator: %q".
base::Result<TextMapPropagatorConstSharedPtr> NewTextMapPropagator(std::string_view list);

// ---- baggage -----------------------------------------------------------------------------

struct BaggageMember {
  std::string key;
  std::string value;
  // The member's properties as received (";"-separated), without the leading ";".
  std::string properties;
};
using Baggage = std::vector<BaggageMember>;

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage);
// The baggage in ctx (empty when none).
Baggage BaggageFromContext(const base::Context& ctx);
// Parses a W3C "baggage" header value; invalid input fails as a whole.
base::Result<Baggage> ParseBaggage(std::string_view header);
std::string FormatBaggage(const Baggage& baggage);

// ---- process-wide propagator -------------------------------------------------------------

// The installed propagator (a composite of nothing until one is installed).
TextMapPropagatorConstSharedPtr GetTextMapPropagator();
void SetTextMapPropagator(TextMapPropagatorConstSharedPtr propagator);

}  // namespace tarnix::tracing
