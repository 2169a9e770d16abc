/*
 * Carries calls from the gRPC services to the handlers and their results back. The gRPC overloads
 * hand their work to RunCall, which builds a CallContext, runs the interceptors and then a body
 * that calls the handler; ToGrpcStatus turns the resulting error into a status. One process-wide
 * watcher polls the server contexts of live calls and cancels the matching contexts, so a
 * CallContext must end before its server context does. Data, Resource, Diagnostics and Conversion
 * keep their protocol work in methods over a plain context, which need no gRPC call; Stream and
 * Admission do theirs inside the body.
 */
#include "backend/adapters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "data/arrow.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "metrics/registry.h"

namespace tarnix::backend {

using base::Error;

// ---- call context ---------------------------------------------------------------------------

namespace {

// WithIncomingMetadata stores under this key and IncomingMetadataFromContext looks it up, so both
// must use this one object.
const base::ContextKey<GrpcMetadata> kIncomingMetadataKey("incoming grpc metadata");

// Notices calls that their client cancelled. The synchronous gRPC API reports a cancellation
// only when asked, so one process-wide task asks every live call a few times a second and
// cancels the contexts of those that are gone. Calls unregister before their server context
// is destroyed; the lock of the call's shard keeps the two apart. The registry is split into
// shards so that concurrent calls rarely wait for each other's lock.
class CancelWatcher {
 public:
  // The watcher is never destroyed: its detached thread goes on using the shards and the mutexes
  // until the process ends.
  static CancelWatcher& Get() {
    static CancelWatcher* const kWatcher = new CancelWatcher();
    return *kWatcher;
  }

  // Adds the call to its shard first and counts it in live_ afterwards. `sc` is borrowed and must
  // stay alive until Unregister returns. The returned id is never 0, which CallContext uses to
  // mean "not registered".
  uint64_t Register(grpc::ServerContextBase* sc, base::CancelFunc cancel) {
    // The ids need only be unique, so relaxed ordering is enough. fetch_add returns the old value,
    // hence the + 1: the first call gets id 1.
    uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    Shard& shard = ShardOf(id);
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      shard.calls.emplace(id, Entry{sc, std::move(cancel)});
    }
    // Only a rise from zero can find the task asleep, so other registrations skip idle_mu_. Taking
    // that mutex before the notify closes the gap in which the task has tested live_ but is not
    // yet waiting; without it the wake-up could be lost.
    if (live_.fetch_add(1, std::memory_order_acq_rel) == 0) {
      // The task may be waiting for a first call.
      std::lock_guard<std::mutex> lock(idle_mu_);
      // The thread starts with the first registered call, so a process that serves none has no
      // watcher thread. idle_mu_ guards started_, which keeps it to one thread.
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      idle_cv_.notify_one();
    }
    return id;
  }

  // Blocks while the task is scanning the same shard, so once this returns the task no longer
  // touches the call's server context. The cancel function may still run afterwards if the task
  // had already moved it out, so it must not depend on the CallContext.
  void Unregister(uint64_t id) {
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mu);
    // The task may have removed the entry already and lowered live_ itself; testing the result of
    // erase keeps the call from being counted down twice.
    if (shard.calls.erase(id) != 0) live_.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  static constexpr size_t kShards = 16;

  // Holds a borrowed server context, valid only while the entry is in the map, and the function
  // that cancels the call's context.
  struct Entry {
    grpc::ServerContextBase* sc;
    base::CancelFunc cancel;
  };
  // The alignment puts the shards on separate 64-byte blocks, so that locking one does not slow
  // down a neighbour through a shared cache line.
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;
  };

  // Consecutive ids fall into different shards: 1 goes to shard 1, 2 to shard 2, and 17 comes back
  // to shard 1 (17 % 16).
  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }

  // Body of the detached thread: sleeps while no call is registered, otherwise scans the shards
  // one at a time, runs the cancels it collected and pauses. It never returns.
  void Loop() {
    std::vector<base::CancelFunc> cancelled;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(idle_mu_);
        idle_cv_.wait(lock, [this] { return live_.load(std::memory_order_acquire) > 0; });
      }
      for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        for (auto it = shard.calls.begin(); it != shard.calls.end();) {
          // Asked under the shard lock, because Unregister needs the same lock before the server
          // context may go away.
          if (it->second.sc->IsCancelled()) {
            cancelled.push_back(std::move(it->second.cancel));
            // Removing the entry makes sure a call is cancelled once by the watcher, not again on
            // each later pass. erase returns the next iterator, so the loop advances without ++it
            // here.
            it = shard.calls.erase(it);
            live_.fetch_sub(1, std::memory_order_acq_rel);
          } else {
            ++it;
          }
        }
      }
      // The cancels run after the shard locks are released. They can wake other code, which would
      // otherwise hold up calls of that shard, or deadlock if it came back to Unregister on the
      // same thread.
      for (auto& c : cancelled) c();
      cancelled.clear();
      // The pause bounds the polling to about 50 passes a second; a cancelled call is typically
      // noticed within some 20 ms plus the time of a pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<uint64_t> next_id_{0};
  // Registered calls, over all shards.
  std::atomic<int64_t> live_{0};
  // Each shard's map is guarded by that shard's own mutex; live_ is atomic so that the idle test
  // needs none of them.
  Shard shards_[kShards];
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  bool started_ = false;
};

}  // namespace

// Builds the context in layers: the parent, then the metadata, then the deadline if there is a
// real one, and a cancellable context outermost. With a null server context only the last layer is
// added and nothing is registered with the watcher.
CallContext::CallContext(grpc::ServerContextBase* sc, const base::Context& parent) {
  base::Context ctx = parent;
  if (sc != nullptr) {
    GrpcMetadata md;
    // The keys and values are views into the server context and not null-terminated, so they are
    // copied with their sizes. Repeated keys stay separate entries of the multimap.
    for (const auto& [k, v] : sc->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    ctx = WithIncomingMetadata(ctx, std::move(md));
    auto deadline = sc->deadline();
    // An unset deadline is far in the future; only real ones are copied.
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
      auto [child, cancel] =
          ctx.WithDeadline(std::chrono::time_point_cast<base::Duration>(deadline));
      ctx = child;
      cancel_ = cancel;
    }
  }
  // Added even when there is no deadline, so that every call has a context that can be cancelled.
  auto [child, cancel] = ctx.WithCancel();
  ctx_ = child;
  // Copied out before cancel_ is reassigned, since the new function must still release the
  // deadline context. It is empty when no deadline was set.
  base::CancelFunc deadline_cancel = cancel_;
  cancel_ = [cancel, deadline_cancel] {
    cancel();
    if (deadline_cancel) deadline_cancel();
  };
  // Registered last, when the context is complete. The watcher gets just the outer cancel, which
  // is enough to end the call's context; the deadline's cancel is left to the destructor.
  if (sc != nullptr) watch_id_ = CancelWatcher::Get().Register(sc, cancel);
}

CallContext::~CallContext() {
  // Leaves the watcher first, so that the poll can no longer reach the server context, then
  // cancels the context, which also ends work the handler may have left waiting on it.
  if (watch_id_ != 0) CancelWatcher::Get().Unregister(watch_id_);
  if (cancel_) cancel_();
}

// Returns a reference, not a copy: to the value the context holds, or to one shared empty map that
// is never destroyed. Keep the context alive while using the result.
const GrpcMetadata& IncomingMetadataFromContext(const base::Context& ctx) {
  static const GrpcMetadata* const kEmpty = new GrpcMetadata();
  const GrpcMetadata* md = ctx.Value(kIncomingMetadataKey);
  return md ? *md : *kEmpty;
}

base::Context WithIncomingMetadata(const base::Context& ctx, GrpcMetadata md) {
  return ctx.With(kIncomingMetadataKey, std::move(md));
}

// ---- errors ---------------------------------------------------------------------------------

grpc::Status ToGrpcStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  // Also finds a status error wrapped inside other errors. The code and the details then come from
  // the inner error.
  if (const auto* st = errors::As<config::GrpcStatusError>(err)) {
    // A bare status error gives its own message, without whatever its full text adds. When it is
    // wrapped, the outer text is used, so the context added by the wrappers is kept.
    const std::string& message = err.impl() == st ? st->status_message() : err.Message();
    return grpc::Status(static_cast<grpc::StatusCode>(st->code()), message, st->details());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// Downstream is tested first, so it wins for an error that would match both sources. A null error
// comes back as null, which lets callers pass a handler's result straight in.
Error EnrichWithErrorSourceInfo(const Error& err) {
  if (!err) return err;
  config::ErrorSource source;
  if (config::IsDownstreamError(err)) {
    source = config::kErrorSourceDownstream;
  } else if (config::HasErrorSource(err, config::kErrorSourcePlugin)) {
    source = config::kErrorSourcePlugin;
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source.value();
  // The detail travels as a serialised google.rpc.Status, the form gRPC clients expect in a
  // status's binary details; ToGrpcStatus later passes these bytes on untouched.
  google::rpc::Status status;
  status.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  status.set_message(err.Message());
  // If packing or serialising fails, the original error is returned, so the caller loses the
  // source detail but not the error itself.
  if (!status.add_details()->PackFrom(info)) return err;
  std::string details;
  if (!status.SerializeToString(&details)) return err;
  return config::GrpcStatusErr(static_cast<int>(grpc::StatusCode::UNKNOWN), err.Message(),
                               std::move(details));
}

namespace {

// One step of a call through the interceptors: interceptor `index` runs with a `next` that
// goes on to the step after it; past the last interceptor the call's body runs.
struct CallStep {
  const std::vector<CallInterceptor>* interceptors;
  size_t index;
  const CallInfo* info;
  const CallNext* body;

  // With interceptors A and B, index 0 runs A, whose `next` runs index 1, which is B, whose `next`
  // reaches index 2 and so the body. An interceptor that does not call `next` skips everything
  // after it, and the context it passes on is the one the later steps see.
  grpc::Status Run(const base::Context& ctx) const {
    if (index == interceptors->size()) return (*body)(ctx);
    CallStep after{interceptors, index + 1, info, body};
    // Holds one pointer, so it needs no allocation.
    CallNext next = [&after](const base::Context& c) { return after.Run(c); };
    return (*interceptors)[index](*info, ctx, next);
  }
};

// Runs one gRPC call: the call context, the interceptors (outermost first) and `body`. A
// programming error that no interceptor turned into a status ends the call with Unknown.
template <class Body>
grpc::Status RunCall(const AdapterOptions& options, std::string_view method, bool streaming,
                     grpc::ServerContextBase* sc, Body&& body) {
  // Declared outside the try so that it outlives the interceptors and the body, and is destroyed
  // on return, while gRPC still holds the server context.
  CallContext call(sc);
  CallInfo info{method, streaming, sc};
  // Refers to `body` instead of copying it; this and `first` are used only until RunCall returns.
  CallNext run_body = [&body](const base::Context& ctx) { return body(ctx); };
  CallStep first{&options.interceptors, 0, &info, &run_body};
  try {
    return first.Run(call.ctx());
  } catch (const std::exception& e) {
    // An exception with the text "boom" ends the call as Unknown with "panic triggered: boom".
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string("panic triggered: ") + e.what());
  }
}

// The error handed to a handler when a gRPC writer reports that a message could not be written, so
// that it can stop producing.
Error StreamClosed() {
  return config::GrpcStatusErr(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                               "the stream is closed");
}

// For the adapters that test their handler before RunCall; such calls get no call context and do
// not pass through the interceptors.
grpc::Status NotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

}  // namespace

// ---- chunked data writer -------------------------------------------------------------------

Error ChunkedDataWriterImpl::WriteFrame(const base::Context& ctx, std::string_view ref_id,
                                        std::string_view frame_id, data::Frame& frame) {
  // Held across the write as well: it guards sent_ and keeps messages from several handler threads
  // from overlapping, as a gRPC server writer allows one Write at a time.
  std::lock_guard<std::mutex> lock(mu_);
  if (ref_id.empty()) return errors::New("missing refID identifier");
  if (frame_id.empty()) return errors::New("missing frame identifier");
  // Changes the caller's frame, and does so before encoding, so that the encoded frame carries the
  // same refID as the message.
  frame.ref_id = std::string(ref_id);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_frameid(std::string(frame_id));
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  switch (format_) {
    case DataFrameFormat::kArrow:
      // Arrow frames are encoded whole each time, so sent_ plays no part here.
      TARNIX_RETURN_IF_ERROR(data::MarshalArrow(frame, msg.mutable_frame()));
      break;
    case DataFrameFormat::kJson: {
      std::string key = std::string(ref_id) + "-" + std::string(frame_id);
      // The first frame "f1" of query "A" inserts "A-f1" and goes out with schema and data; the
      // next one finds the key present and carries data only, so the receiver must keep the schema
      // from the first.
      FrameInclude include =
          sent_.insert(key).second ? FrameInclude::kAll : FrameInclude::kDataOnly;
      TARNIX_RETURN_IF_ERROR(EncodeFrame(frame, format_, msg.mutable_frame(), include));
      break;
    }
    default:
      break;
  }
  return write_(msg);
}

// Shares the lock with WriteFrame, so errors and frames do not interleave. A null `err` sends the
// status code with no error text, and no frame id is set because the message concerns the whole
// query.
Error ChunkedDataWriterImpl::WriteError(const base::Context& ctx, std::string_view ref_id,
                                        config::Status status, const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_status(status.code());
  if (err) msg.set_error(err.Message());
  return write_(msg);
}

// ---- Data -----------------------------------------------------------------------------------

DataSDKAdapter::DataSDKAdapter(std::shared_ptr<QueryDataHandler> handler,
                               std::shared_ptr<QueryChunkedDataHandler> chunked_handler,
                               AdapterOptions options)
    : handler_(std::move(handler)),
      chunked_handler_(std::move(chunked_handler)),
      options_(std::move(options)) {}

// A handler failure gets the error-source detail; a failure to convert the response is returned as
// it is. The response is encoded in the format that the request asked for.
Error DataSDKAdapter::QueryData(const base::Context& ctx, const pluginv2::QueryDataRequest& msg,
                                pluginv2::QueryDataResponse* reply) {
  if (!handler_) {
    return config::GrpcStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  QueryDataRequest req = ConvertFromProtobuf::QueryDataRequest(msg);
  base::Result<QueryDataResponse> resp = handler_->QueryData(ctx, req);
  if (!resp.ok()) return EnrichWithErrorSourceInfo(resp.error());
  return ConvertToProtobuf::QueryDataResponse(req.format, *resp, reply);
}

Error DataSDKAdapter::QueryChunkedData(const base::Context& ctx,
                                       const pluginv2::QueryChunkedDataRequest& msg,
                                       const ChunkedDataWriterImpl::WriteFn& write) {
  // A missing handler is reported inside the stream, as one message with status 501; the call
  // itself ends OK if that message is written.
  if (!chunked_handler_) {
    pluginv2::QueryChunkedDataResponse r;
    r.set_status(501);
    return write(r);
  }
  QueryChunkedDataRequest req = ConvertFromProtobuf::QueryChunkedDataRequest(msg);
  // One writer per call, so the record of schemas already sent starts empty for each request.
  ChunkedDataWriterImpl writer(req.format, write);
  // Messages written before a failure have already gone out; the returned error only sets the
  // final status of the stream.
  return EnrichWithErrorSourceInfo(chunked_handler_->QueryChunkedData(ctx, req, writer));
}

grpc::Status DataSDKAdapter::QueryData(grpc::ServerContext* sc,
                                       const pluginv2::QueryDataRequest* msg,
                                       pluginv2::QueryDataResponse* reply) {
  return RunCall(options_, "/pluginv2.Data/QueryData", false, sc, [&](const base::Context& ctx) {
    return ToGrpcStatus(QueryData(ctx, *msg, reply));
  });
}

grpc::Status DataSDKAdapter::QueryChunkedData(
    grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* msg,
    grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return RunCall(
      options_, "/pluginv2.Data/QueryChunkedData", true, sc, [&](const base::Context& ctx) {
        return ToGrpcStatus(
            QueryChunkedData(ctx, *msg, [writer](const pluginv2::QueryChunkedDataResponse& r) {
              // Write returns false once the stream can take no more messages; the handler sees
              // this as the error of its write.
              return writer->Write(r) ? Error() : StreamClosed();
            }));
      });
}

// ---- Resource -------------------------------------------------------------------------------

ResourceSDKAdapter::ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                                       AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

// The handler may send several responses, and each is converted and passed to `send` at once.
// Without a handler a single response with code 501 goes out instead of a gRPC error.
Error ResourceSDKAdapter::CallResource(
    const base::Context& ctx, const pluginv2::CallResourceRequest& msg,
    const std::function<Error(const pluginv2::CallResourceResponse&)>& send) {
  if (!handler_) {
    pluginv2::CallResourceResponse r;
    r.set_code(501);
    return send(r);
  }
  CallResourceRequest req = ConvertFromProtobuf::CallResourceRequest(msg);
  // Captures `send` by reference, so the handler must not use the sender after CallResource
  // returns.
  CallResourceResponseSenderFunc sender([&send](const CallResourceResponse& r) {
    return send(ConvertToProtobuf::CallResourceResponse(r));
  });
  return handler_->CallResource(ctx, req, sender);
}

grpc::Status ResourceSDKAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* msg,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return RunCall(options_, "/pluginv2.Resource/CallResource", true, sc,
                 [&](const base::Context& ctx) {
                   return ToGrpcStatus(
                       CallResource(ctx, *msg, [writer](const pluginv2::CallResourceResponse& r) {
                         return writer->Write(r) ? Error() : StreamClosed();
                       }));
                 });
}

// ---- Diagnostics ----------------------------------------------------------------------------

DiagnosticsSDKAdapter::DiagnosticsSDKAdapter(std::shared_ptr<CheckHealthHandler> handler,
                                             metrics::Gatherer* gatherer, AdapterOptions options)
    : handler_(std::move(handler)), gatherer_(gatherer), options_(std::move(options)) {}

Error DiagnosticsSDKAdapter::CheckHealth(const base::Context& ctx,
                                         const pluginv2::CheckHealthRequest& msg,
                                         pluginv2::CheckHealthResponse* reply) {
  if (!handler_) {
    reply->set_status(pluginv2::CheckHealthResponse::OK);
    return Error();
  }
  CheckHealthRequest req = ConvertFromProtobuf::CheckHealthRequest(msg);
  base::Result<CheckHealthResult> res = handler_->CheckHealth(ctx, req);
  // An error from the handler fails the call; an unhealthy result is a normal reply with status
  // ERROR and its message.
  if (!res.ok()) return res.error();
  switch (res->status) {
    case HealthStatus::kUnknown:
      reply->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      reply->set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      reply->set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    // A status outside the three known ones is a programming error, so it is thrown instead of
    // returned as an error.
    default:
      base::ThrowPanic("unsupported protobuf health status type in sdk");
  }
  reply->set_message(res->message);
  reply->set_jsondetails(res->json_details);
  return Error();
}

Error DiagnosticsSDKAdapter::CollectMetrics(const base::Context& ctx,
                                            const pluginv2::CollectMetricsRequest& msg,
                                            pluginv2::CollectMetricsResponse* reply) {
  if (gatherer_ == nullptr) {
    // Touching the submessage marks it as present, so the reply carries an empty metrics payload
    // rather than none.
    reply->mutable_metrics();
    return Error();
  }
  auto families = gatherer_->Gather();
  // Checked before the reply is touched, so a failed gathering leaves no partial text in it.
  if (!families.ok()) return families.error();
  // The families are appended one after another straight into the reply's string, which saves
  // building the text elsewhere and copying it.
  std::string* text = reply->mutable_metrics()->mutable_prometheus();
  for (const auto& family : *families) metrics::AppendFamilyText(*text, family);
  return Error();
}

grpc::Status DiagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* sc,
                                                const pluginv2::CheckHealthRequest* msg,
                                                pluginv2::CheckHealthResponse* reply) {
  return RunCall(
      options_, "/pluginv2.Diagnostics/CheckHealth", false, sc,
      [&](const base::Context& ctx) { return ToGrpcStatus(CheckHealth(ctx, *msg, reply)); });
}

grpc::Status DiagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext* sc,
                                                   const pluginv2::CollectMetricsRequest* msg,
                                                   pluginv2::CollectMetricsResponse* reply) {
  return RunCall(
      options_, "/pluginv2.Diagnostics/CollectMetrics", false, sc,
      [&](const base::Context& ctx) { return ToGrpcStatus(CollectMetrics(ctx, *msg, reply)); });
}

// ---- Stream ---------------------------------------------------------------------------------

namespace {

// Lets a handler's stream sender write to gRPC. It borrows the writer, so it must not outlive the
// RunStream call that created it.
class WriterPacketSender : public StreamPacketSender {
 public:
  explicit WriterPacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* writer)
      : writer_(writer) {}
  Error Send(const StreamPacket& packet) override {
    pluginv2::StreamPacket m;
    m.set_data(packet.data);
    return writer_->Write(m) ? Error() : StreamClosed();
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* writer_;
};

}  // namespace

StreamSDKAdapter::StreamSDKAdapter(std::shared_ptr<StreamHandler> handler, AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

grpc::Status StreamSDKAdapter::SubscribeStream(grpc::ServerContext* sc,
                                               const pluginv2::SubscribeStreamRequest* msg,
                                               pluginv2::SubscribeStreamResponse* reply) {
  if (!handler_) return NotImplemented();
  return RunCall(
      options_, "/pluginv2.Stream/SubscribeStream", false, sc, [&](const base::Context& ctx) {
        auto res =
            handler_->SubscribeStream(ctx, ConvertFromProtobuf::SubscribeStreamRequest(*msg));
        if (!res.ok()) return ToGrpcStatus(res.error());
        // The value is cast number for number, so the record's status enum and the protobuf one
        // must keep equal values.
        reply->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(res->status));
        // Initial data is optional; when the handler gives none, the reply's data field stays
        // unset.
        if (res->initial_data) reply->set_data(res->initial_data->Data());
        return grpc::Status::OK;
      });
}

grpc::Status StreamSDKAdapter::PublishStream(grpc::ServerContext* sc,
                                             const pluginv2::PublishStreamRequest* msg,
                                             pluginv2::PublishStreamResponse* reply) {
  if (!handler_) return NotImplemented();
  return RunCall(
      options_, "/pluginv2.Stream/PublishStream", false, sc, [&](const base::Context& ctx) {
        auto res = handler_->PublishStream(ctx, ConvertFromProtobuf::PublishStreamRequest(*msg));
        if (!res.ok()) return ToGrpcStatus(res.error());
        reply->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(res->status));
        reply->set_data(res->data);
        return grpc::Status::OK;
      });
}

grpc::Status StreamSDKAdapter::RunStream(grpc::ServerContext* sc,
                                         const pluginv2::RunStreamRequest* msg,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  if (!handler_) return NotImplemented();
  return RunCall(options_, "/pluginv2.Stream/RunStream", true, sc, [&](const base::Context& ctx) {
    // Both objects live on the stack of this call, so the handler may use the sender only until
    // its RunStream returns.
    WriterPacketSender packets(writer);
    StreamSender sender(&packets);
    return ToGrpcStatus(
        handler_->RunStream(ctx, ConvertFromProtobuf::RunStreamRequest(*msg), sender));
  });
}

// ---- Admission ------------------------------------------------------------------------------

AdmissionSDKAdapter::AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler,
                                         AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

namespace {

// Shared by validation and mutation, whose replies have these fields in common. The result is
// copied only if set, so its absence stays visible to the host.
template <class Reply, class Record>
void CopyAdmissionReply(const Record& r, Reply* reply) {
  reply->set_allowed(r.allowed);
  if (r.result) *reply->mutable_result() = ConvertToProtobuf::StatusResult(*r.result);
  for (const auto& w : r.warnings) reply->add_warnings(w);
}

}  // namespace

grpc::Status AdmissionSDKAdapter::ValidateAdmission(grpc::ServerContext* sc,
                                                    const pluginv2::AdmissionRequest* msg,
                                                    pluginv2::ValidationResponse* reply) {
  if (!handler_) return NotImplemented();
  return RunCall(options_, "/pluginv2.AdmissionControl/ValidateAdmission", false, sc,
                 [&](const base::Context& ctx) {
                   auto res = handler_->ValidateAdmission(
                       ctx, ConvertFromProtobuf::AdmissionRequest(*msg));
                   if (!res.ok()) return ToGrpcStatus(res.error());
                   CopyAdmissionReply(*res, reply);
                   return grpc::Status::OK;
                 });
}

grpc::Status AdmissionSDKAdapter::MutateAdmission(grpc::ServerContext* sc,
                                                  const pluginv2::AdmissionRequest* msg,
                                                  pluginv2::MutationResponse* reply) {
  if (!handler_) return NotImplemented();
  return RunCall(options_, "/pluginv2.AdmissionControl/MutateAdmission", false, sc,
                 [&](const base::Context& ctx) {
                   auto res =
                       handler_->MutateAdmission(ctx, ConvertFromProtobuf::AdmissionRequest(*msg));
                   if (!res.ok()) return ToGrpcStatus(res.error());
                   CopyAdmissionReply(*res, reply);
                   // The one field a mutation adds to the common part: the object as the handler
                   // returned it.
                   reply->set_object_bytes(res->object_bytes);
                   return grpc::Status::OK;
                 });
}

// ---- Conversion -----------------------------------------------------------------------------

namespace {

// Ignores case, so "refId" matches "RefID". The sizes are compared first, which also keeps the
// loop within both strings. The casts matter because std::tolower is undefined for negative char
// values.
bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(field[i]))) {
      return false;
    }
  }
  return true;
}

// A RefID of 5 gives "json: cannot unmarshal number into field DataQuery.RefID".
Error JsonTypeMismatch(const base::Json& v, std::string_view what) {
  return errors::New(base::Sprintf("json: cannot unmarshal %s into field %s",
                                   v.is_number() ? "number" : base::JsonTypeName(v), what));
}

// A null query gives a default one, and null fields and unknown keys are skipped, leaving their
// defaults. The first field of a wrong type fails the query.
base::Result<DataQuery> DataQueryFromJson(const base::Json& j) {
  DataQuery q;
  if (j.is_null()) return q;
  if (!j.is_object()) return JsonTypeMismatch(j, "QueryDataRequest.Queries");
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (KeyIs(key, "RefID")) {
      if (!v.is_string()) return JsonTypeMismatch(v, "DataQuery.RefID");
      q.ref_id = v.get<std::string>();
    } else if (KeyIs(key, "QueryType")) {
      if (!v.is_string()) return JsonTypeMismatch(v, "DataQuery.QueryType");
      q.query_type = v.get<std::string>();
    } else if (KeyIs(key, "MaxDataPoints")) {
      // Only integers pass: 100 is accepted, while 1.5 or the text "100" is a mismatch.
      if (!v.is_number_integer()) return JsonTypeMismatch(v, "DataQuery.MaxDataPoints");
      q.max_data_points = v.get<int64_t>();
    } else if (KeyIs(key, "Interval")) {
      if (!v.is_number_integer()) return JsonTypeMismatch(v, "DataQuery.Interval");
      // The integer is taken directly as a count of base::Duration ticks, with no unit conversion.
      q.interval = base::Duration(v.get<int64_t>());
    } else if (KeyIs(key, "JSON")) {
      // Takes a value of any type and stores it as JSON text, leaving its meaning to the handler.
      q.json = base::WriteJson(v);
    } else if (KeyIs(key, "TimeRange")) {
      if (!v.is_object()) return JsonTypeMismatch(v, "DataQuery.TimeRange");
      // Times travel as epoch milliseconds here; RFC 3339 texts are not read.
      for (const auto& [tk, tv] : v.items()) {
        // Skips the value instead of failing the query, so that end of the range keeps its
        // default. An integer such as 1500 is read as 1.5 seconds after the epoch.
        if (!tv.is_number_integer()) continue;
        if (KeyIs(tk, "From")) q.time_range.from = base::FromUnixMillis(tv.get<int64_t>());
        if (KeyIs(tk, "To")) q.time_range.to = base::FromUnixMillis(tv.get<int64_t>());
      }
    }
  }
  return q;
}

}  // namespace

// Text that does not parse is an error, whereas a JSON null gives a default request.
base::Result<QueryDataRequest> QueryDataRequestFromJson(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(json));
  QueryDataRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) {
    return errors::New(
        base::Sprintf("json: cannot unmarshal %s into value of type "
                      "backend.QueryDataRequest",
                      base::JsonTypeName(doc)));
  }
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) continue;
    if (KeyIs(key, "Headers")) {
      if (!v.is_object()) return JsonTypeMismatch(v, "QueryDataRequest.Headers");
      for (const auto& [hk, hv] : v.items()) {
        // A null header value is a mismatch too, unlike a null field, which is skipped. Header
        // names keep their case.
        if (!hv.is_string()) return JsonTypeMismatch(hv, "QueryDataRequest.Headers");
        req.headers[hk] = hv.get<std::string>();
      }
    } else if (KeyIs(key, "Queries")) {
      if (!v.is_array()) return JsonTypeMismatch(v, "QueryDataRequest.Queries");
      for (const auto& q : v) {
        // One bad query fails the whole request, and ConvertObjects relies on this to choose its
        // path.
        TARNIX_ASSIGN_OR_RETURN(DataQuery dq, DataQueryFromJson(q));
        req.queries.push_back(std::move(dq));
      }
    } else if (KeyIs(key, "Format")) {
      if (!v.is_number_integer()) return JsonTypeMismatch(v, "QueryDataRequest.Format");
      req.format = static_cast<DataFrameFormat>(v.get<int32_t>());
    }
  }
  return req;
}

ConversionSDKAdapter::ConversionSDKAdapter(std::shared_ptr<ConversionHandler> handler,
                                           std::shared_ptr<QueryConversionHandler> query_handler,
                                           AdapterOptions options)
    : handler_(std::move(handler)),
      query_handler_(std::move(query_handler)),
      options_(std::move(options)) {}

// Tries the query path first if there is a query handler, and falls back to the object handler
// when some object is not a JSON query request. All objects are parsed before any is converted, so
// falling back finds the reply still empty.
Error ConversionSDKAdapter::ConvertObjects(const base::Context& ctx,
                                           const pluginv2::ConversionRequest& msg,
                                           pluginv2::ConversionResponse* reply) {
  ConversionRequest req = ConvertFromProtobuf::ConversionRequest(msg);

  if (query_handler_) {
    // parseAsQueryRequest: every object must be a JSON query request.
    std::vector<QueryDataRequest> queries;
    Error parse_err;
    for (const RawObject& obj : req.objects) {
      // The comparison is exact, so a content type with parameters, such as a charset, counts as
      // not JSON and leads to the object handler.
      if (obj.content_type != "application/json") {
        parse_err = errors::New(base::Sprintf("unsupported content type %s", obj.content_type));
        break;
      }
      auto q = QueryDataRequestFromJson(obj.raw);
      if (!q.ok()) {
        parse_err = errors::Errorf("unmarshal: %w", q.error());
        break;
      }
      // The plugin context comes from the enclosing conversion request and is the same for every
      // object.
      q->plugin_context = req.plugin_context;
      queries.push_back(std::move(q).value());
    }
    // With no objects at all nothing fails to parse, so the reply stays empty and the object
    // handler is not called.
    if (!parse_err) {
      for (const QueryDataRequest& q : queries) {
        auto converted = query_handler_->ConvertQueryDataRequest(ctx, q);
        // Past parsing there is no fallback: a failure of the query handler ends the call, even if
        // objects from earlier queries are already in the reply.
        if (!converted.ok()) return converted.error();
        // One request may yield several queries; each becomes its own object, in order, so the
        // reply can hold more objects than the request.
        for (const base::Json& query : converted->queries) {
          pluginv2::RawObject* o = reply->add_objects();
          o->set_raw(base::WriteJson(query));
          o->set_content_type("application/json");
        }
      }
      return Error();
    }
  }
  // Reached without a query handler or after a parse failure, so a request that is not a query
  // needs the object handler.
  if (!handler_) {
    return config::GrpcStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  auto res = handler_->ConvertObjects(ctx, req);
  if (!res.ok()) return res.error();
  reply->set_uid(res->uid);
  if (res->result) *reply->mutable_result() = ConvertToProtobuf::StatusResult(*res->result);
  for (const RawObject& o : res->objects) *reply->add_objects() = ConvertToProtobuf::RawObject(o);
  return Error();
}

grpc::Status ConversionSDKAdapter::ConvertObjects(grpc::ServerContext* sc,
                                                  const pluginv2::ConversionRequest* msg,
                                                  pluginv2::ConversionResponse* reply) {
  return RunCall(
      options_, "/pluginv2.ResourceConversion/ConvertObjects", false, sc,
      [&](const base::Context& ctx) { return ToGrpcStatus(ConvertObjects(ctx, *msg, reply)); });
}

}  // namespace tarnix::backend
