/*
 * Checks when the batch span processor exports, drops and gives up, and how spans are laid out in
 * an OTLP request. The processor tests feed spans through OnEnd into an exporter whose gate the
 * test controls, then compare the batch sizes it recorded with the processor's own counters. Those
 * tests must open the gate at some point, because an export blocks until then. The OTLP test
 * converts spans directly, without a processor.
 */
#include "tracing/export.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarnix::tracing {
namespace {

// An exporter that can be held shut, to stand for a slow or stuck collector.
class GateExporter : public SpanExporter {
 public:
  // The batch is recorded and announced before blocking, so a test can see an export that is still
  // stuck. Waiting releases the mutex, which lets Open and WaitBatches get in. Once opened, the
  // gate stays open and later exports return at once.
  base::Error Export(const base::Context&, const std::vector<SpanData>& spans) override {
    std::unique_lock<std::mutex> lock(mu_);
    batches_.push_back(spans.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) for n batches; returns the sizes seen.
  std::vector<size_t> WaitBatches(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // On a time-out the sizes seen so far are returned, so the caller's comparison fails instead
    // of the test hanging.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.size() >= n; });
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<size_t> batches_;
};

SpanData Span(const std::string& name) {
  SpanData d;
  d.name = name;
  return d;
}

TEST(BatchSpanProcessor, SizeTriggeredExportAndDropWhenFull) {
  auto exporter = std::make_shared<GateExporter>();
  BatchOptions o;
  o.max_queue_size = 4;
  o.max_export_batch_size = 2;
  o.schedule_delay = std::chrono::hours(1);  // only size and shutdown trigger exports
  BatchSpanProcessor p(exporter, o);
  p.OnEnd(Span("a"));
  p.OnEnd(Span("b"));
  // A full batch is exported without waiting for the timer; the exporter now hangs.
  EXPECT_EQ(exporter->WaitBatches(1), std::vector<size_t>{2});
  // While it hangs, the queue fills to 4 and the rest is dropped without blocking.
  for (int i = 0; i < 10; ++i) p.OnEnd(Span("x"));
  // The batch held by the exporter no longer takes up queue space: of the 10 spans offered, 4 fit
  // and 6 are dropped.
  EXPECT_EQ(p.dropped(), 6u);
  exporter->Open();
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
  EXPECT_TRUE(p.Shutdown(ctx).ok());
  cancel();
  // Shutdown drains the 4 queued spans as two batches of 2 after the first one, which makes 6
  // exported in all.
  EXPECT_EQ(exporter->WaitBatches(3), (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(p.exported(), 6u);
  p.OnEnd(Span("after"));
  // A span that ends after shutdown is counted as dropped, 6 + 1.
  EXPECT_EQ(p.dropped(), 7u);
}

TEST(BatchSpanProcessor, TimerAndForceFlushExportPartialBatches) {
  auto exporter = std::make_shared<GateExporter>();
  exporter->Open();
  BatchOptions o;
  o.schedule_delay = std::chrono::milliseconds(20);
  BatchSpanProcessor p(exporter, o);
  p.OnEnd(Span("a"));
  EXPECT_EQ(exporter->WaitBatches(1), std::vector<size_t>{1});
  BatchOptions slow;
  slow.schedule_delay = std::chrono::hours(1);
  auto exporter2 = std::make_shared<GateExporter>();
  exporter2->Open();
  BatchSpanProcessor p2(exporter2, slow);
  p2.OnEnd(Span("a"));
  p2.OnEnd(Span("b"));
  // With a one-hour timer and two spans, far fewer than in the size-triggered case, the flush is
  // what sends this batch.
  EXPECT_TRUE(p2.ForceFlush(base::Context()).ok());
  EXPECT_EQ(exporter2->WaitBatches(1), std::vector<size_t>{2});
}

TEST(BatchSpanProcessor, ShutdownGivesUpAtDeadline) {
  auto exporter = std::make_shared<GateExporter>();  // never opened before the deadline
  BatchSpanProcessor* p = new BatchSpanProcessor(exporter, {});
  p->OnEnd(Span("a"));
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::milliseconds(100));
  // The gate opens at 300 ms, well past the 100 ms deadline, so the exporter is still stuck when
  // Shutdown has to return its error.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exporter->Open();
  });
  base::Error err = p->Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err.ok());
  // Joining first means the gate is open before the processor is deleted, and the thread is done
  // with the locals it captured by reference.
  opener.join();
  delete p;
}

TEST(Otlp, RequestShape) {
  auto resource = std::make_shared<const Resource>(Resource{{{"service.name", "svc"}}});
  auto scope_a = std::make_shared<const InstrumentationScope>(InstrumentationScope{"a", "1"});
  auto scope_b = std::make_shared<const InstrumentationScope>(InstrumentationScope{"b", ""});
  std::vector<SpanData> spans(3);
  for (auto& s : spans) s.resource = resource;
  spans[0].scope = scope_a;
  spans[1].scope = scope_b;
  spans[2].scope = scope_a;
  spans[2].attributes = {{"f", 0.5}, {"b", false}, {"l", std::vector<std::string>{"x"}}};
  spans[2].status_code = StatusCode::kOk;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  ToOTLPRequest(spans, &req);
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  // The scopes run a, b, a, yet two groups result, in order of first appearance. The third span
  // therefore becomes the second one under "a".
  ASSERT_EQ(rs.scope_spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "a");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "1");
  EXPECT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& s = rs.scope_spans(0).spans(1);
  EXPECT_EQ(s.attributes(0).value().double_value(), 0.5);
  EXPECT_FALSE(s.attributes(1).value().bool_value());
  // The value is a oneof, so a false boolean still counts as set and differs from no value.
  EXPECT_TRUE(s.attributes(1).value().has_bool_value());
  EXPECT_EQ(s.attributes(2).value().array_value().values(0).string_value(), "x");
  EXPECT_EQ(s.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  EXPECT_TRUE(s.parent_span_id().empty());
  EXPECT_EQ(s.trace_id().size(), 16u);
}

}  // namespace
}  // namespace tarnix::tracing
