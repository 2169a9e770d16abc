// The tracing SDK: recording spans, samplers, span processors and exporters, and the tracer
// provider that joins them. A provider hands its finished sampled spans to its processor (the
// batching processor of batch_processor.h in production), which hands them to an exporter (the
// OTLP exporter of otlp_exporter.h). Everything here is safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tracing/trace.h"

namespace tarnix::tracing {

// The instrumentation scope of a tracer.
struct InstrumentationScope {
  std::string name;
  std::string version;
};

// The entity producing the spans (service name, version, SDK description, ...).
struct Resource {
  Attributes attributes;
};

struct SpanEvent {
  std::string name;
  base::Time time;
  Attributes attributes;
};

// A finished span as handed to processors and exporters.
struct SpanData {
  SpanContext span_context;
  // Invalid for a root span.
  SpanID parent_span_id;
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  base::Time start_time;
  base::Time end_time;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status_code = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

// ---- sampling ----------------------------------------------------------------------------

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The context the span starts in (the parent span is found there).
  const base::Context& parent_context;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  // Attributes to add to the span.
  Attributes attributes;
  // The trace state of the new span (samplers here keep the parent's).
  std::string trace_state;
};

// Decides whether a new span is recorded and sampled.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) = 0;
  virtual std::string Description() const = 0;
  // Stops background work (the remote sampler's polling). Idempotent.
  virtual void Shutdown() {}
};
using SamplerSharedPtr = std::shared_ptr<Sampler>;

// ---- processing and export ---------------------------------------------------------------

// Receives every span when it ends. OnEnd runs on the thread that ends the span and must not
// block.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using SpanProcessorSharedPtr = std::shared_ptr<SpanProcessor>;

// Sends batches of spans somewhere. Called by one processor thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Error Export(const base::Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using SpanExporterSharedPtr = std::shared_ptr<SpanExporter>;

// Hands each span to the exporter at once, on the ending thread (tests and tools only).
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(SpanExporterSharedPtr exporter) : exporter_(std::move(exporter)) {}
  void OnEnd(SpanData span) override;
  base::Error ForceFlush(const base::Context& ctx) override { return {}; }
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  std::mutex mu_;
  SpanExporterSharedPtr exporter_;
  bool shut_down_ = false;
};

// Keeps the spans in memory (tests).
class InMemorySpanExporter : public SpanExporter {
 public:
  base::Error Export(const base::Context& ctx, const std::vector<SpanData>& spans) override;
  base::Error Shutdown(const base::Context& ctx) override { return {}; }
  std::vector<SpanData> Spans() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

// ---- provider ----------------------------------------------------------------------------

struct TracerProviderOptions {
  // Default: parent-based, root always sampled.
  SamplerSharedPtr sampler;
  // Absent: spans are recorded but go nowhere.
  SpanProcessorSharedPtr processor;
  Resource resource;
  // When not empty, every root span gets this attribute holding its span ID in hexadecimal, so
  // that a profiling backend can join spans and profiles.
  std::string profile_id_attribute;
};

class SdkTracerProvider : public TracerProvider,
                          public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  static std::shared_ptr<SdkTracerProvider> Create(TracerProviderOptions options);

  TracerSharedPtr GetTracer(std::string_view name, std::string_view version = {}) override;
  base::Error ForceFlush(const base::Context& ctx) override;
  base::Error Shutdown(const base::Context& ctx) override;

  const Sampler& sampler() const { return *sampler_; }
  const std::shared_ptr<const Resource>& resource() const { return resource_; }

 private:
  friend class SdkTracer;
  friend class RecordingSpan;
  explicit SdkTracerProvider(TracerProviderOptions options);

  SamplerSharedPtr sampler_;
  SpanProcessorSharedPtr processor_;
  std::shared_ptr<const Resource> resource_;
  std::string profile_id_attribute_;
  std::atomic<bool> shut_down_{false};
  std::once_flag shutdown_once_;
  base::Error shutdown_error_;
};

// Random IDs from a per-thread generator seeded from the system's entropy source.
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace tarnix::tracing
