/*
 * Tests the tracer SDK and its samplers without a network. A fixture connects a provider to an
 * in-memory exporter through a simple processor, so a recorded span can be read back after it
 * ends, and spans appear in the order of their End calls. The sampler tests call ShouldSample
 * directly, with an injected clock or fetch function where time or a server would matter. Global
 * operator new is replaced to count allocations, and one test uses that count to show that
 * disabled tracing allocates nothing.
 */
#include "tracing/sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tracing/samplers.h"
#include "tracing/setup.h"
#include "tracing/trace.h"

// Replacement operator new/delete pair on malloc/free (matched, whatever GCC infers).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts allocations so the no-op path can be shown to allocate nothing.
static std::atomic<long> g_allocations{0};
// Replaces the global allocator for the whole test program, so allocations made by libraries and
// other threads are counted too. The count is only meaningful as a difference around a piece of
// code. Zero bytes become one, because malloc(0) may return null, which would wrongly end in
// bad_alloc.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so memory from the malloc above is released with free
// whichever form the compiler calls.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tarnix::tracing {
namespace {

// Builds a complete pipeline of sampler, processor, exporter and tracer for one test. It installs
// nothing globally, so tests using it don't affect each other.
struct Fixture {
  std::shared_ptr<InMemorySpanExporter> exporter = std::make_shared<InMemorySpanExporter>();
  std::shared_ptr<SdkTracerProvider> provider;
  TracerSharedPtr tracer;
  // With the default null sampler, root spans are recorded and exported, which most of the tests
  // below rely on.
  explicit Fixture(SamplerSharedPtr sampler = nullptr) {
    TracerProviderOptions o;
    o.sampler = std::move(sampler);
    o.processor = std::make_shared<SimpleSpanProcessor>(exporter);
    o.resource.attributes = {{"service.name", "svc"}};
    o.profile_id_attribute = "pyroscope.profile.id";
    provider = SdkTracerProvider::Create(std::move(o));
    tracer = provider->GetTracer("test-scope", "1.0");
  }
};

const KeyValue* Find(const Attributes& attrs, std::string_view key) {
  for (const auto& kv : attrs)
    if (kv.key == key) return &kv;
  return nullptr;
}

TEST(Sdk, ParentChildLinksAttributesAndStatus) {
  Fixture f;
  StartOptions server;
  server.kind = SpanKind::kServer;
  auto [root_ctx, root] = f.tracer->Start(base::Context(), "root", server);
  // Starting from root_ctx is what makes this span a child; passing a fresh context would begin a
  // new trace.
  auto [child_ctx, child] = f.tracer->Start(root_ctx, "child");
  child->SetAttributes({{"text", "v"},
                        {"int", 7},
                        {"float", 1.5},
                        {"bool", true},
                        {"list", std::vector<std::string>{"a", "b"}}});
  // An existing key is overwritten in place, so the attribute count stays at 5.
  child->SetAttribute("int", 8);  // replaces
  // Error hands back the error it was given, so it can wrap a return value. On the way it sets the
  // span's status and adds an "exception" event.
  EXPECT_EQ(Error(child, errors::New("boom")).Message(), "boom");
  child->End();
  // After End the span is frozen: this attribute must not show up, and the second End must not
  // export the span again.
  child->SetAttribute("late", "ignored");
  child->End();  // second End is ignored
  root->SetStatus(StatusCode::kOk);
  root->SetStatus(StatusCode::kError, "too late");  // Ok is final
  root->End();

  auto spans = f.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The child ended first, so it is stored ahead of its parent.
  const SpanData& c = spans[0];
  const SpanData& r = spans[1];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.span_context.trace_id(), r.span_context.trace_id());
  EXPECT_EQ(c.parent_span_id, r.span_context.span_id());
  EXPECT_FALSE(r.parent_span_id.IsValid());
  EXPECT_EQ(r.kind, SpanKind::kServer);
  EXPECT_EQ(c.attributes.size(), 5u);
  EXPECT_EQ(Find(c.attributes, "int")->value, AttributeValue(8));
  EXPECT_EQ(Find(c.attributes, "text")->value, AttributeValue("v"));
  EXPECT_EQ(Find(c.attributes, "late"), nullptr);
  EXPECT_EQ(c.status_code, StatusCode::kError);
  EXPECT_EQ(c.status_description, "boom");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_EQ(Find(c.events[0].attributes, "exception.message")->value, AttributeValue("boom"));
  EXPECT_EQ(r.status_code, StatusCode::kOk);
  EXPECT_EQ(r.status_description, "");
  // Only the root span carries the profile ID, holding its own span ID.
  EXPECT_EQ(Find(r.attributes, "pyroscope.profile.id")->value,
            AttributeValue(r.span_context.span_id().Hex()));
  EXPECT_EQ(Find(c.attributes, "pyroscope.profile.id"), nullptr);
  EXPECT_GE(c.end_time, c.start_time);
  EXPECT_EQ(c.scope->name, "test-scope");
  EXPECT_EQ(c.resource->attributes[0].key, "service.name");
}

// A later error replaces the description of an earlier one, unlike kOk, after which the status can
// no longer change.
TEST(Sdk, StatusUnsetNeverReplacesError) {
  Fixture f;
  auto [ctx, span] = f.tracer->Start(base::Context(), "s");
  span->SetStatus(StatusCode::kError, "first");
  span->SetStatus(StatusCode::kUnset);
  span->SetStatus(StatusCode::kError, "second");
  span->End();
  EXPECT_EQ(f.exporter->Spans()[0].status_description, "second");
}

TEST(Sdk, RemoteParentAndNewRoot) {
  Fixture f;
  // The final argument marks the context as remote; the flags say that the caller sampled the
  // trace.
  SpanContext remote(*TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"),
                     *SpanID::FromHex("b7ad6b7169203331"), kTraceFlagsSampled, "k=v", true);
  base::Context ctx = ContextWithRemoteSpanContext(base::Context(), remote);
  auto [c1, s1] = f.tracer->Start(ctx, "child-of-remote");
  s1->End();
  StartOptions root_opts;
  // With new_root the span ignores the parent in ctx: it gets its own trace ID and no parent,
  // although ctx is the same as for the first span.
  root_opts.new_root = true;
  auto [c2, s2] = f.tracer->Start(ctx, "new-root", root_opts);
  s2->End();
  auto spans = f.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].span_context.trace_id(), remote.trace_id());
  EXPECT_EQ(spans[0].parent_span_id, remote.span_id());
  EXPECT_TRUE(spans[0].parent_remote);
  // The trace state is inherited from the remote parent together with the trace ID.
  EXPECT_EQ(spans[0].span_context.trace_state(), "k=v");
  EXPECT_FALSE(spans[1].span_context.trace_id() == remote.trace_id());
  EXPECT_FALSE(spans[1].parent_span_id.IsValid());
}

TEST(Sdk, ParentBasedFollowsParentFlag) {
  // Root sampler says no, but a sampled parent (local or remote) is followed, and vice versa.
  Fixture f(ParentBasedSampler(AlwaysOffSampler()));
  auto [root_ctx, root] = f.tracer->Start(base::Context(), "root");
  EXPECT_FALSE(root->IsRecording());
  EXPECT_FALSE(root->GetSpanContext().IsSampled());
  // A dropped root still gets valid IDs. Its children can then stay in the same trace and see that
  // it was not sampled.
  EXPECT_TRUE(root->GetSpanContext().IsValid());
  auto [child_ctx, child] = f.tracer->Start(root_ctx, "child-of-unsampled");
  EXPECT_FALSE(child->IsRecording());
  EXPECT_EQ(child->GetSpanContext().trace_id(), root->GetSpanContext().trace_id());

  SpanContext sampled(*TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"),
                      *SpanID::FromHex("b7ad6b7169203331"), kTraceFlagsSampled, "", true);
  // The parent's sampled flag decides here, so the span is recorded although the root sampler
  // would drop it. The local child after it inherits that decision in turn.
  auto [c, s] = f.tracer->Start(ContextWithRemoteSpanContext(base::Context(), sampled), "x");
  EXPECT_TRUE(s->IsRecording());
  auto [c2, s2] = f.tracer->Start(c, "local-child");
  EXPECT_TRUE(s2->IsRecording());
  s2->End();
  s->End();
  // Only the two spans under the sampled parent arrive; the unsampled root and its child leave
  // nothing behind.
  EXPECT_EQ(f.exporter->Spans().size(), 2u);
}

TEST(Sdk, SpansAfterShutdownAreNotExported) {
  Fixture f;
  auto [ctx, span] = f.tracer->Start(base::Context(), "before");
  // Shut down while the first span is still open, to cover both a span that ends after shutdown
  // and one that is started after it.
  EXPECT_TRUE(f.provider->Shutdown(base::Context()).ok());
  span->End();
  auto [ctx2, span2] = f.tracer->Start(base::Context(), "after");
  EXPECT_FALSE(span2->IsRecording());
  span2->End();
  EXPECT_TRUE(f.exporter->Spans().empty());
}

// The tenant tracer wraps another tracer and copies the tenant ID from the context to the span.
// Without a tenant in the context the attribute is left out rather than set to an empty value.
TEST(Sdk, TenantTracerSetsTenantAttribute) {
  Fixture f;
  TracerSharedPtr tracer = NewTenantTracer(f.tracer);
  auto [c1, s1] = tracer->Start(WithTenantID(base::Context(), "t-42"), "with-tenant");
  s1->End();
  auto [c2, s2] = tracer->Start(base::Context(), "without-tenant");
  s2->End();
  auto spans = f.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  ASSERT_NE(Find(spans[0].attributes, "tenant_id"), nullptr);
  EXPECT_EQ(Find(spans[0].attributes, "tenant_id")->value, AttributeValue("t-42"));
  EXPECT_EQ(Find(spans[1].attributes, "tenant_id"), nullptr);
}

TEST(Sdk, NoopTracerAllocatesNothingAndKeepsRemoteContext) {
  // The no-op tracer is wrapped in the tenant tracer, so the wrapper must not allocate either,
  // even with a tenant in the context.
  TracerSharedPtr tracer = NewTenantTracer(NoopTracerProvider().GetTracer("x"));
  SpanContext remote(*TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"),
                     *SpanID::FromHex("b7ad6b7169203331"), kTraceFlagsSampled, "", true);
  base::Context ctx = WithTenantID(ContextWithRemoteSpanContext(base::Context(), remote), "t");
  // Everything that may allocate, such as building the context, is done before this reading. The
  // loop then contains only Start, End and the handling of their results.
  long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    auto [c, span] = tracer->Start(ctx, "noop");
    span->End();
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  auto [c, span] = tracer->Start(ctx, "noop");
  // The no-op tracer passes the caller's context on, so an incoming trace still reaches downstream
  // calls when tracing is off.
  EXPECT_EQ(SpanContextFromContext(c).span_id(), remote.span_id());
  EXPECT_FALSE(span->IsRecording());
}

// Needs a process in which no default tracer is set. The fallback is created once and shared, so
// repeated calls return the same pointer.
TEST(Sdk, DefaultTracerFallsBackToNoop) {
  TracerSharedPtr t = DefaultTracer();
  EXPECT_EQ(t, DefaultTracer());  // made once
  auto [ctx, span] = t->Start(base::Context(), "x");
  EXPECT_FALSE(span->IsRecording());
  // With no parent in the context, the no-op span has no IDs at all, unlike a span dropped by a
  // sampler.
  EXPECT_FALSE(span->GetSpanContext().IsValid());
}

TEST(Sdk, IDsAreValidAndDistinct) {
  TraceID a = NewTraceID(), b = NewTraceID();
  EXPECT_TRUE(a.IsValid());
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Hex().size(), 32u);
  // Parsing and formatting must be exact inverses for lower-case IDs. Upper case and a wrong
  // length are refused, and a default ID, being zero, counts as invalid.
  EXPECT_EQ(TraceID::FromHex(a.Hex())->Hex(), a.Hex());
  EXPECT_FALSE(TraceID::FromHex("0AF7651916CD43DD8448EB211C80319C").has_value());
  EXPECT_FALSE(TraceID::FromHex("00").has_value());
  EXPECT_FALSE(TraceID().IsValid());
}

// ---- samplers ----

SamplingResult Decide(Sampler& s, const TraceID& id, const base::Context& ctx = base::Context()) {
  // Named rather than passed as a temporary, which keeps the attributes alive for the whole
  // ShouldSample call.
  Attributes none;
  return s.ShouldSample(SamplingParameters{ctx, id, "op", SpanKind::kInternal, none});
}

TEST(Samplers, RateLimiterHalfPerSecond) {
  base::Time now = base::Now();
  // The clock lambda captures now by reference, so changing now moves the sampler's time without
  // sleeping.
  RateLimitingSampler s(0.5, [&] { return now; });
  EXPECT_EQ(s.Description(), "RateLimitingSampler{0.5}");
  TraceID id = NewTraceID();
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kRecordAndSample);  // balance starts at 1
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kDrop);
  // Two seconds at 0.5 credits per second earn exactly the one credit a sample costs.
  now += std::chrono::seconds(2);
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kRecordAndSample);
  // Credit accrues across drops: 0.5 after one second, 0.75 after another half, 1 after the next.
  now += std::chrono::seconds(1);
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kDrop);
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kDrop);
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(s, id).decision, SamplingDecision::kDrop);
}

TEST(Samplers, RateLimiterBurstIsMaxOfRateAndOne) {
  base::Time now = base::Now();
  RateLimitingSampler s(3, [&] { return now; });
  int sampled = 0;
  // CheckCredit yields true or false, which adds 1 or 0. The clock stands still in this loop, so
  // only the starting balance of 3 can be spent.
  for (int i = 0; i < 10; ++i) sampled += s.CheckCredit();
  EXPECT_EQ(sampled, 3);
  // An hour at 3 per second would earn 10800 credits; the cap keeps a quiet period from being
  // followed by a large burst.
  now += std::chrono::hours(1);
  sampled = 0;
  for (int i = 0; i < 10; ++i) sampled += s.CheckCredit();
  EXPECT_EQ(sampled, 3);  // capped at maxBalance
}

TEST(Samplers, TraceIDRatioUsesLowerEightBytes) {
  auto half = TraceIDRatioBasedSampler(0.5);
  EXPECT_EQ(half->Description(), "TraceIDRatioBased{0.5}");
  // Lower 8 bytes 0x00.. (x>>1 = 0) is below the bound; 0xff.. is not.
  EXPECT_EQ(Decide(*half, *TraceID::FromHex("ffffffffffffffff0000000000000001")).decision,
            SamplingDecision::kRecordAndSample);
  // The upper halves of these two IDs are the reverse of their lower halves, so a sampler reading
  // the wrong half would fail both checks.
  EXPECT_EQ(Decide(*half, *TraceID::FromHex("0000000000000001ffffffffffffffff")).decision,
            SamplingDecision::kDrop);
  // Ratios outside the range are accepted: above 1 becomes the always-on sampler, and below 0
  // drops the trace.
  EXPECT_EQ(TraceIDRatioBasedSampler(1.5)->Description(), "AlwaysOnSampler");
  EXPECT_EQ(Decide(*TraceIDRatioBasedSampler(-1), NewTraceID()).decision, SamplingDecision::kDrop);
  int sampled = 0;
  auto tenth = TraceIDRatioBasedSampler(0.1);
  for (int i = 0; i < 10000; ++i)
    sampled += Decide(*tenth, NewTraceID()).decision == SamplingDecision::kRecordAndSample;
  // About 1000 of 10000 random IDs are expected, with a standard deviation of 30. The limits are
  // ten deviations away, so chance practically never fails the test.
  EXPECT_GT(sampled, 700);
  EXPECT_LT(sampled, 1300);
}

TEST(Samplers, SamplersKeepParentTraceState) {
  // Flags are 0, so the parent is unsampled. These samplers decide for themselves, yet must hand
  // on the parent's trace state, or it would be lost at this span.
  SpanContext parent(NewTraceID(), NewSpanID(), 0, "a=b", true);
  base::Context ctx = ContextWithRemoteSpanContext(base::Context(), parent);
  base::Time now = base::Now();
  RateLimitingSampler rl(1, [&] { return now; });
  EXPECT_EQ(Decide(rl, parent.trace_id(), ctx).trace_state, "a=b");
  EXPECT_EQ(Decide(*TraceIDRatioBasedSampler(0.5), parent.trace_id(), ctx).trace_state, "a=b");
}

TEST(Samplers, RootSamplerSetUp) {
  struct Case {
    std::string type;
    double param;
    std::string description_or_error;
  };
  // An empty type is treated as "const". For it, 1 or more means on and 0 or less means off; only
  // values strictly between, such as 0.5, are errors.
  const Case cases[] = {
      {"", 1, "AlwaysOnSampler"},
      {"const", 5, "AlwaysOnSampler"},
      {"const", 0, "AlwaysOffSampler"},
      {"const", -1, "AlwaysOffSampler"},
      {"const", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"", 0.25, "invalid Param for const SamplerType - must be 0 or 1: 0.250000"},
      {"probabilistic", 0.25, "TraceIDRatioBased{0.25}"},
      {"rateLimiting", 2, "RateLimitingSampler{2}"},
      {"rateLimiting", 0.125, "RateLimitingSampler{0.125}"},
      {"jaeger", 1, "invalid SamplerType type: jaeger"},
  };
  for (const Case& c : cases) {
    auto s = NewRootSampler(c.type, c.param, "", "svc");
    // Success and failure are folded into one string, so a single column can hold either the
    // sampler description or the error message.
    std::string got = s.ok() ? (*s)->Description() : s.error().Message();
    EXPECT_EQ(got, c.description_or_error) << c.type << " " << c.param;
  }
}

TEST(Samplers, JaegerStrategies) {
  // The strategy type is accepted by name, as here, or by number, as in the rate limiting case,
  // where 1 is used.
  auto prob = SamplerFromJaegerStrategy(
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})", 10);
  ASSERT_TRUE(prob.ok());
  EXPECT_EQ((*prob)->Description(), "TraceIDRatioBased{0.25}");
  auto rl = SamplerFromJaegerStrategy(
      R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":3}})", 10);
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ((*rl)->Description(), "RateLimitingSampler{3}");
  // Per-operation strategy: "hot" has its own probability of 1, while other names use the default
  // of 0. The lower bound is 0 too; a positive one could let some "cold" spans through.
  auto ops = SamplerFromJaegerStrategy(
      R"({"strategyType":0,"probabilisticSampling":{"samplingRate":1},
          "operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,
            "perOperationStrategies":[{"operation":"hot","probabilisticSampling":{"samplingRate":1}}]}})",
      10);
  ASSERT_TRUE(ops.ok());
  Attributes none;
  base::Context bg;
  TraceID id = NewTraceID();
  EXPECT_EQ((*ops)->ShouldSample({bg, id, "hot", SpanKind::kServer, none}).decision,
            SamplingDecision::kRecordAndSample);
  EXPECT_EQ((*ops)->ShouldSample({bg, id, "cold", SpanKind::kServer, none}).decision,
            SamplingDecision::kDrop);
  // Both JSON without a strategy and text that isn't JSON must give an error instead of a default
  // sampler.
  EXPECT_FALSE(SamplerFromJaegerStrategy("{}", 10).ok());
  EXPECT_FALSE(SamplerFromJaegerStrategy("not json", 10).ok());
}

TEST(Samplers, RemoteSamplerUsesRatioUntilFirstStrategy) {
  // Guards urls and serve, since the sampler also polls by itself and may call fetch from another
  // thread.
  std::mutex mu;
  std::vector<std::string> urls;
  bool serve = false;
  RemoteSamplerOptions o;
  o.service_name = "my plugin";
  o.url = "http://127.0.0.1:1/sampling";
  o.initial_sampler = TraceIDRatioBasedSampler(0.5);
  // An hour between polls keeps periodic updates out of the test's run time, so the calls to
  // UpdateOnce control when the strategy changes.
  o.polling_interval = std::chrono::hours(1);
  o.fetch = [&](const std::string& url) -> base::Result<std::string> {
    std::lock_guard<std::mutex> lock(mu);
    urls.push_back(url);
    if (!serve) return errors::New("connection refused");
    return std::string(R"({"probabilisticSampling":{"samplingRate":0.125}})");
  };
  RemoteSampler s(o);
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.5}}");
  // A failed fetch reports the error and keeps the current sampler, so sampling continues at 0.5.
  EXPECT_FALSE(s.UpdateOnce().ok());
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.5}}");
  {
    // The inner scope releases the lock before UpdateOnce, because fetch locks the same mutex and
    // std::mutex is not recursive; holding it would deadlock.
    std::lock_guard<std::mutex> lock(mu);
    serve = true;
  }
  EXPECT_TRUE(s.UpdateOnce().ok());
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.125}}");
  s.Shutdown();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(urls.empty());
  // The service name is added as a query parameter with its space encoded as %20. Only the last
  // URL is compared, so the number of fetches doesn't matter.
  EXPECT_EQ(urls.back(), "http://127.0.0.1:1/sampling?service=my%20plugin");
}

}  // namespace
}  // namespace tarnix::tracing
