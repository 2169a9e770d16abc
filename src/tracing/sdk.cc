/*
 * Creates spans, records their changes and hands finished ones to a processor. A tracer's Start
 * settles the trace ID, asks the provider's sampler and returns either a non-recording span or a
 * RecordingSpan; End moves the collected SpanData to the processor, and SimpleSpanProcessor passes
 * it on to its exporter. Tracers and recording spans share ownership of the provider, so it
 * outlives them. Once the provider is shut down, new spans do not record and spans that end later
 * are discarded.
 */
#include "tracing/sdk.h"

#include <cxxabi.h>

#include <cstdlib>
#include <random>
#include <typeinfo>

#include "tracing/samplers.h"

namespace tarnix::tracing {
namespace {

// Limits of one span, as the OpenTelemetry SDKs have them by default.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;

// One generator per thread, seeded on the thread's first use, so drawing IDs needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Yields the readable C++ type name of the error's implementation, or the raw name if demangling
// fails.
std::string ErrorTypeName(const base::Error& err) {
  if (!err.impl()) return "error";
  const char* mangled = typeid(*err.impl()).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the buffer is freed here after name has copied it; on
  // failure the pointer is null, which free accepts.
  std::free(demangled);
  return name;
}

// Keeps keys unique by a linear scan. At the limit only new keys are dropped; existing ones can
// still be given a new value.
void SetOrReplace(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (KeyValue& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  if (attrs.size() < kMaxAttributes) attrs.push_back({std::string(key), std::move(value)});
}

// Orders the codes for SetStatus, which refuses to move to a lower rank.
int StatusRank(StatusCode c) {
  switch (c) {
    case StatusCode::kUnset:
      return 0;
    case StatusCode::kError:
      return 1;
    case StatusCode::kOk:
      return 2;
  }
  return 0;
}

}  // namespace

TraceID NewTraceID() {
  std::array<uint8_t, 16> b;
  do {
    uint64_t hi = Rng()(), lo = Rng()();
    for (int i = 0; i < 8; ++i) {
      // Writes the most significant byte first: 0x0102030405060708 puts 0x01 in b[0] and 0x08 in
      // b[7]. The loop draws again until the ID passes IsValid.
      b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
      b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
  } while (!TraceID(b).IsValid());
  return TraceID(b);
}

SpanID NewSpanID() {
  std::array<uint8_t, 8> b;
  do {
    uint64_t v = Rng()();
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  } while (!SpanID(b).IsValid());
  return SpanID(b);
}

// A sampled span that records its changes until End hands it to the provider's processor.
class RecordingSpan : public Span {
 public:
  // sc_ is copied from data before data_ moves it away. That holds because sc_ is declared first,
  // so the two fields must keep their order.
  RecordingSpan(std::shared_ptr<SdkTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), sc_(data.span_context), data_(std::move(data)) {}

  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_;
  }
  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) SetOrReplace(data_.attributes, key, std::move(value));
  }
  void SetAttributes(Attributes attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    for (KeyValue& kv : attributes) SetOrReplace(data_.attributes, kv.key, std::move(kv.value));
  }
  void AddEvent(std::string_view name, Attributes attributes) override {
    // Read before locking, so that waiting for mu_ does not shift the event's time.
    base::Time now = base::Now();
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || data_.events.size() >= kMaxEvents) return;
    data_.events.push_back({std::string(name), now, std::move(attributes)});
  }
  // Adds an event only; the span's status stays as it is. AddEvent takes the lock, so mu_ must not
  // be held here.
  void RecordError(const base::Error& error) override {
    if (error.ok()) return;
    AddEvent("exception",
             {{"exception.type", ErrorTypeName(error)}, {"exception.message", error.Message()}});
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> lock(mu_);
    // kOk is final. Below it, kUnset cannot undo kError, while a second kError replaces the first
    // one's description.
    if (ended_ || data_.status_code == StatusCode::kOk) return;
    if (StatusRank(data_.status_code) > StatusRank(code)) return;
    data_.status_code = code;
    // Only an error keeps its description; for other codes the text is dropped.
    data_.status_description = code == StatusCode::kError ? std::string(description) : "";
  }
  void SetName(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) data_.name = std::string(name);
  }
  void End(std::optional<base::Time> end_time) override {
    base::Time end = end_time ? *end_time : base::Now();
    SpanData done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first End counts, so a span reaches the processor at most once.
      if (ended_) return;
      ended_ = true;
      data_.end_time = end;
      // The data leaves the span here, which is why the setters test ended_ first. Moving it out
      // also lets OnEnd run without mu_, so a slow export does not block other callers of this
      // span.
      done = std::move(data_);
    }
    if (provider_->shut_down_.load(std::memory_order_acquire) || !provider_->processor_) return;
    provider_->processor_->OnEnd(std::move(done));
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  // Immutable copy, readable without the lock (also after End).
  const SpanContext sc_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

class SdkTracer : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> provider,
            std::shared_ptr<const InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  std::pair<base::Context, SpanSharedPtr> Start(const base::Context& ctx, std::string_view name,
                                                const StartOptions& options) override {
    static const base::Context kEmpty;
    // With new_root the sampler sees no parent either, while the returned context is still built
    // from ctx.
    const base::Context& parent_ctx = options.new_root ? kEmpty : ctx;
    SpanContext parent = SpanContextFromContext(parent_ctx);
    // Chosen before sampling because the ratio sampler decides by the trace ID.
    TraceID trace_id = parent.IsValid() ? parent.trace_id() : NewTraceID();
    SpanID span_id = NewSpanID();

    SamplingResult sr = provider_->sampler_->ShouldSample(
        SamplingParameters{parent_ctx, trace_id, name, options.kind, options.attributes});
    // Changes only the sampled bit and keeps the parent's other flag bits.
    uint8_t flags = sr.decision == SamplingDecision::kRecordAndSample
                        ? static_cast<uint8_t>(parent.flags() | kTraceFlagsSampled)
                        : static_cast<uint8_t>(parent.flags() & ~kTraceFlagsSampled);
    SpanContext sc(trace_id, span_id, flags, std::move(sr.trace_state), false);
    if (sr.decision == SamplingDecision::kDrop || provider_->shut_down_.load()) {
      // A dropped span still carries its IDs and a cleared sampled bit in the context, so its
      // children stay in the same trace and a parent-based sampler drops them too.
      auto span = std::make_shared<NonRecordingSpan>(std::move(sc));
      return {ContextWithSpan(ctx, span), span};
    }

    SpanData data;
    data.span_context = std::move(sc);
    if (parent.IsValid()) {
      data.parent_span_id = parent.span_id();
      data.parent_remote = parent.IsRemote();
    }
    data.name = std::string(name);
    data.kind = options.kind;
    data.start_time = options.start_time ? *options.start_time : base::Now();
    // The extra place is for the profile ID attribute below.
    data.attributes.reserve(options.attributes.size() + sr.attributes.size() + 1);
    for (const KeyValue& kv : options.attributes) SetOrReplace(data.attributes, kv.key, kv.value);
    // Applied after the caller's attributes, so the sampler's value wins for a shared key.
    for (KeyValue& kv : sr.attributes) SetOrReplace(data.attributes, kv.key, std::move(kv.value));
    // Only a span without a valid parent gets this attribute, and its value is the span's own ID
    // in hex.
    if (!parent.IsValid() && !provider_->profile_id_attribute_.empty()) {
      SetOrReplace(data.attributes, provider_->profile_id_attribute_, span_id.Hex());
    }
    data.scope = scope_;
    data.resource = provider_->resource_;
    auto span = std::make_shared<RecordingSpan>(provider_, std::move(data));
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

SdkTracerProvider::SdkTracerProvider(TracerProviderOptions options)
    : sampler_(options.sampler ? std::move(options.sampler)
                               : ParentBasedSampler(AlwaysOnSampler())),
      processor_(std::move(options.processor)),
      resource_(std::make_shared<const Resource>(std::move(options.resource))),
      profile_id_attribute_(std::move(options.profile_id_attribute)) {}

// The provider must be owned by a shared_ptr, since GetTracer calls shared_from_this.
std::shared_ptr<SdkTracerProvider> SdkTracerProvider::Create(TracerProviderOptions options) {
  return std::shared_ptr<SdkTracerProvider>(new SdkTracerProvider(std::move(options)));
}

TracerSharedPtr SdkTracerProvider::GetTracer(std::string_view name, std::string_view version) {
  auto scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(name), std::string(version)});
  return std::make_shared<SdkTracer>(shared_from_this(), std::move(scope));
}

base::Error SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  if (shut_down_.load() || !processor_) return {};
  return processor_->ForceFlush(ctx);
}

base::Error SdkTracerProvider::Shutdown(const base::Context& ctx) {
  // Runs once; concurrent callers wait for it, and later ones get the stored error without their
  // ctx being used.
  std::call_once(shutdown_once_, [&] {
    // Set before the processor shuts down, so that spans ending from then on are no longer handed
    // to it. The release store pairs with the acquire load in RecordingSpan::End.
    shut_down_.store(true, std::memory_order_release);
    if (processor_) shutdown_error_ = processor_->Shutdown(ctx);
    sampler_->Shutdown();
  });
  return shutdown_error_;
}

// Exports synchronously under mu_, so the thread ending the span waits for the exporter and
// batches of one span go out one at a time. Shutdown takes the same lock, so this processor starts
// no export after closing the exporter.
void SimpleSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return;
  std::vector<SpanData> batch;
  batch.push_back(std::move(span));
  (void)exporter_->Export(base::Context(), batch);
}

base::Error SimpleSpanProcessor::Shutdown(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated call reports success and leaves the exporter alone.
  if (shut_down_) return {};
  shut_down_ = true;
  return exporter_->Shutdown(ctx);
}

base::Error InMemorySpanExporter::Export(const base::Context&, const std::vector<SpanData>& spans) {
  std::lock_guard<std::mutex> lock(mu_);
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return {};
}

std::vector<SpanData> InMemorySpanExporter::Spans() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller can read it while other threads keep exporting.
  return spans_;
}

void InMemorySpanExporter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  spans_.clear();
}

}  // namespace tarnix::tracing
