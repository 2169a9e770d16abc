/*
 * Collects finished spans in a bounded queue and sends them in batches over OTLP/gRPC. OnEnd
 * queues a span; one worker thread takes batches out and passes them to the exporter, which
 * converts them with ToOTLPRequest and makes a blocking call. The queue, the stop flag and the
 * flush counters are guarded by mu_, which is released while an export runs so that OnEnd does not
 * wait for the network. ForceFlush and Shutdown signal the worker through cv_ and wait for its
 * answer on done_cv_.
 */
#include "tracing/export.h"

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tarnix::tracing {
namespace {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_common = opentelemetry::proto::common::v1;

void ToAnyValue(const AttributeValue& v, otlp_common::AnyValue* out) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else {
          // Reached by the string list. mutable_array_value selects the array field even when the
          // list is empty, so an empty list is sent as an empty array, not as a missing value.
          auto* arr = out->mutable_array_value();
          for (const std::string& s : x) arr->add_values()->set_string_value(s);
        }
      },
      v.value());
}

template <class RepeatedKv>
void ToKeyValues(const Attributes& attrs, RepeatedKv* out) {
  for (const KeyValue& kv : attrs) {
    auto* p = out->Add();
    p->set_key(kv.key);
    ToAnyValue(kv.value, p->mutable_value());
  }
}

otlp_trace::Span::SpanKind ToKind(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal:
      return otlp_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer:
      return otlp_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return otlp_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer:
      return otlp_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer:
      return otlp_trace::Span::SPAN_KIND_CONSUMER;
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return otlp_trace::Span::SPAN_KIND_UNSPECIFIED;
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& b) {
  // The id goes out as raw bytes, not hex. The explicit length keeps zero bytes, which would
  // otherwise end the string early.
  return std::string(reinterpret_cast<const char*>(b.data()), N);
}

}  // namespace

// Puts the whole batch under one resource entry, taken from the first span, so the spans of a
// batch must share their resource. An empty batch leaves `out` untouched.
void ToOTLPRequest(const std::vector<SpanData>& spans,
                   otlp_collector::ExportTraceServiceRequest* out) {
  if (spans.empty()) return;
  auto* rs = out->add_resource_spans();
  if (spans.front().resource) {
    ToKeyValues(spans.front().resource->attributes, rs->mutable_resource()->mutable_attributes());
  }
  // Groups spans by the address of their scope, not by its name: equal scopes held in separate
  // objects get separate entries. A null scope is a key too, so spans without one share an entry.
  // The stored ScopeSpans pointers stay valid as more are added, because protobuf allocates
  // repeated messages individually.
  std::vector<std::pair<const InstrumentationScope*, otlp_trace::ScopeSpans*>> scopes;
  for (const SpanData& s : spans) {
    otlp_trace::ScopeSpans* ss = nullptr;
    for (auto& [scope, entry] : scopes) {
      if (scope == s.scope.get()) ss = entry;
    }
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      if (s.scope) {
        ss->mutable_scope()->set_name(s.scope->name);
        ss->mutable_scope()->set_version(s.scope->version);
      }
      scopes.emplace_back(s.scope.get(), ss);
    }
    auto* p = ss->add_spans();
    p->set_trace_id(Bytes(s.span_context.trace_id().bytes()));
    p->set_span_id(Bytes(s.span_context.span_id().bytes()));
    p->set_trace_state(s.span_context.trace_state());
    // A root span leaves the field empty, which is how OTLP marks a span without a parent.
    if (s.parent_span_id.IsValid()) p->set_parent_span_id(Bytes(s.parent_span_id.bytes()));
    // The first mask says that the remote bit is meaningful, so a receiver can tell a local parent
    // from an unknown one. It is therefore set for every span, the second only for a remote
    // parent.
    uint32_t flags = s.span_context.flags() | otlp_trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
    if (s.parent_remote) flags |= otlp_trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
    p->set_flags(flags);
    p->set_name(s.name);
    p->set_kind(ToKind(s.kind));
    p->set_start_time_unix_nano(static_cast<uint64_t>(base::UnixNanos(s.start_time)));
    p->set_end_time_unix_nano(static_cast<uint64_t>(base::UnixNanos(s.end_time)));
    ToKeyValues(s.attributes, p->mutable_attributes());
    for (const SpanEvent& e : s.events) {
      auto* ev = p->add_events();
      ev->set_name(e.name);
      ev->set_time_unix_nano(static_cast<uint64_t>(base::UnixNanos(e.time)));
      ToKeyValues(e.attributes, ev->mutable_attributes());
    }
    switch (s.status_code) {
      case StatusCode::kUnset:
        break;
      case StatusCode::kOk:
        p->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_OK);
        break;
      case StatusCode::kError:
        p->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
        p->mutable_status()->set_message(s.status_description);
        break;
    }
  }
}

// ---- batching processor ------------------------------------------------------------------

BatchSpanProcessor::BatchSpanProcessor(SpanExporterSharedPtr exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // The queue size is settled first because the batch size is limited by it. With a queue of 100
  // and a batch size of 512, the queue could never reach a full batch to wake the worker, so the
  // batch size becomes 100.
  if (options_.max_queue_size == 0) options_.max_queue_size = 2048;
  if (options_.max_export_batch_size == 0 ||
      options_.max_export_batch_size > options_.max_queue_size) {
    options_.max_export_batch_size = options_.max_queue_size;
  }
  // Started last, since the worker reads the options adjusted above.
  worker_ = std::thread([this] { Run(); });
}

// Stops the worker before the members it uses go away; destroying a std::thread that is still
// joinable would terminate the process.
BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = base::Context().WithTimeout(options_.export_timeout);
  (void)Shutdown(ctx);
  cancel();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::unique_lock<std::mutex> lock(mu_);
  // When the queue is full the new span is dropped and counted, and the older ones stay.
  if (shut_down_ || queue_.size() >= options_.max_queue_size) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  // Equality notifies once as the queue reaches a full batch, not for each span after it. A worker
  // busy exporting at that moment misses nothing, as it checks the size again before it sleeps.
  bool wake = queue_.size() == options_.max_export_batch_size;
  lock.unlock();
  if (wake) cv_.notify_one();
}

// Must be called with the lock held and returns with it held, but releases it during the export.
// Callers have to expect the queue, stop_ and the flush counters to have changed. Returns false
// only when there was nothing to send.
bool BatchSpanProcessor::ExportBatch(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  base::Context ctx;
  base::CancelFunc cancel;
  // During shutdown the caller's context limits the export; otherwise each batch gets its own
  // timeout. `cancel` stays empty in the first case, hence the check before it is called.
  if (stop_) {
    ctx = shutdown_ctx_;
  } else {
    std::tie(ctx, cancel) = base::Context().WithTimeout(options_.export_timeout);
  }
  lock.unlock();
  (void)exporter_->Export(ctx, batch);  // export failures are not the caller's concern
  if (cancel) cancel();
  exported_.fetch_add(batch.size(), std::memory_order_relaxed);
  lock.lock();
  return true;
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Returns false when the delay passes with no condition met, which is the signal to send a
    // partly filled batch.
    bool woken = cv_.wait_for(lock, options_.schedule_delay, [this] {
      return stop_ || queue_.size() >= options_.max_export_batch_size ||
             flush_requested_ > flush_done_;
    });
    // Read before exporting, because a ForceFlush may arrive while the lock is released. Its
    // higher number then stays above flush_done_, and the next round serves it.
    uint64_t flush_target = flush_requested_;
    bool drain = !woken || stop_ || flush_target > flush_done_;
    if (drain) {
      while (ExportBatch(lock)) {
      }
    } else {
      // Woken by size alone, the worker sends full batches only: of 700 spans with a batch size of
      // 512, 188 stay queued.
      while (queue_.size() >= options_.max_export_batch_size && ExportBatch(lock)) {
      }
    }
    if (flush_target > flush_done_) flush_done_ = flush_target;
    done_cv_.notify_all();
    if (stop_) break;
  }
  worker_exited_ = true;
  done_cv_.notify_all();
}

base::Error BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shut_down_) return {};
  // Each call takes a number and waits until flush_done_ reaches it, so one pass of the worker can
  // satisfy several callers. A worker that has exited also ends the wait, since it will not raise
  // flush_done_ again.
  uint64_t target = ++flush_requested_;
  cv_.notify_one();
  auto done = [&] { return flush_done_ >= target || worker_exited_; };
  if (auto deadline = ctx.Deadline()) {
    if (!done_cv_.wait_until(lock, *deadline, done)) return base::DeadlineExceeded();
  } else {
    done_cv_.wait(lock, done);
  }
  return {};
}

// Only the first call does the work; later ones return success at once without waiting.
base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shut_down_) return {};
  shut_down_ = true;
  stop_ = true;
  shutdown_ctx_ = ctx;
  cv_.notify_one();
  base::Error err;
  auto exited = [&] { return worker_exited_; };
  if (auto deadline = ctx.Deadline()) {
    if (!done_cv_.wait_until(lock, *deadline, exited)) err = base::DeadlineExceeded();
  } else {
    done_cv_.wait(lock, exited);
  }
  // The worker needs mu_ to finish, so joining with the lock held would deadlock after a timeout.
  lock.unlock();
  // The final export is bounded by ctx's deadline, so the join does not outlast it by much.
  if (worker_.joinable()) worker_.join();
  // Must follow the join, as the gRPC exporter refuses batches once shut down. It runs even after
  // a timeout, whose error then takes precedence.
  base::Error exporter_err = exporter_->Shutdown(ctx);
  return !err.ok() ? err : exporter_err;
}

// ---- OTLP/gRPC exporter ------------------------------------------------------------------

struct OTLPGRPCExporter::Impl {
  OtlpExporterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<otlp_collector::TraceService::Stub> stub;
  // Atomic because Shutdown may set it while another thread is in Export; no lock covers the two.
  std::atomic<bool> shut_down{false};
};

OTLPGRPCExporter::OTLPGRPCExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
OTLPGRPCExporter::~OTLPGRPCExporter() = default;

std::shared_ptr<OTLPGRPCExporter> OTLPGRPCExporter::Create(OtlpExporterOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // gRPC connects lazily, so an unreachable address shows up as an error from Export, not here.
  impl->channel = grpc::CreateChannel(impl->options.address, grpc::InsecureChannelCredentials());
  impl->stub = otlp_collector::TraceService::NewStub(impl->channel);
  return std::shared_ptr<OTLPGRPCExporter>(new OTLPGRPCExporter(std::move(impl)));
}

base::Error OTLPGRPCExporter::Export(const base::Context& ctx, const std::vector<SpanData>& spans) {
  if (impl_->shut_down.load()) return errors::New("exporter is shut down");
  if (spans.empty()) return {};
  otlp_collector::ExportTraceServiceRequest req;
  ToOTLPRequest(spans, &req);
  otlp_collector::ExportTraceServiceResponse resp;
  grpc::ClientContext call;
  // The earlier deadline wins: with a timeout of 10 s and 3 s left in the context, the call gets 3
  // s.
  auto deadline = std::chrono::system_clock::now() + impl_->options.timeout;
  if (auto d = ctx.Deadline()) {
    auto dd = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d);
    if (dd < deadline) deadline = dd;
  }
  call.set_deadline(deadline);
  grpc::Status st = impl_->stub->Export(&call, req, &resp);
  if (!st.ok()) {
    return errors::Errorf("traces export: %s: %s", static_cast<int>(st.error_code()),
                          st.error_message());
  }
  return {};
}

base::Error OTLPGRPCExporter::Shutdown(const base::Context&) {
  // Affects later calls only; an Export already past its check runs on to its own deadline.
  impl_->shut_down.store(true);
  return {};
}

}  // namespace tarnix::tracing
