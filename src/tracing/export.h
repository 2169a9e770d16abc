// Span export: the batching span processor (a bounded queue drained by one background thread)
// and the OTLP/gRPC trace exporter. OnEnd never waits for the exporter: a full queue drops the
// span and counts it. Both classes are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracing/sdk.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace tarnix::tracing {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(SpanExporterSharedPtr exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;

  // Queues the span; drops it (counted) when the queue is full or the processor is shut down.
  void OnEnd(SpanData span) override;
  // Exports everything queued so far; waits at most until ctx's deadline.
  base::Error ForceFlush(const base::Context& ctx) override;
  // Exports what is queued, stops the thread and shuts the exporter down. Reports
  // DeadlineExceeded when that took longer than ctx's deadline; it returns once the final
  // export does, which the OTLP exporter bounds by that deadline.
  base::Error Shutdown(const base::Context& ctx) override;

  // Spans dropped because the queue was full.
  uint64_t dropped() const { return dropped_.load(); }
  // Spans handed to the exporter (whether or not the export succeeded).
  uint64_t exported() const { return exported_.load(); }

 private:
  void Run();
  // Exports one batch taken from the queue; returns false when the queue was empty.
  bool ExportBatch(std::unique_lock<std::mutex>& lock);

  SpanExporterSharedPtr exporter_;
  BatchOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;       // wakes the worker
  std::condition_variable done_cv_;  // signals flush progress
  std::deque<SpanData> queue_;
  bool stop_ = false;
  bool shut_down_ = false;
  uint64_t flush_requested_ = 0;  // generation counters of ForceFlush
  uint64_t flush_done_ = 0;
  bool worker_exited_ = false;
  // Bounds the final export once Shutdown has begun.
  base::Context shutdown_ctx_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> exported_{0};
  std::thread worker_;
};

// Converts spans of one resource into an OTLP export request (one resource, one scope entry per
// instrumentation scope, in order of first appearance).
void ToOTLPRequest(const std::vector<SpanData>& spans,
                   opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);

struct OtlpExporterOptions {
  // host:port of the collector; the channel has no transport security.
  std::string address;
  std::chrono::milliseconds timeout{10000};
};

class OTLPGRPCExporter : public SpanExporter {
 public:
  static std::shared_ptr<OTLPGRPCExporter> Create(OtlpExporterOptions options);
  ~OTLPGRPCExporter() override;
  base::Error Export(const base::Context& ctx, const std::vector<SpanData>& spans) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  struct Impl;
  explicit OTLPGRPCExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::tracing
