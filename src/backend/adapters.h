// The six service adapters between the gRPC services of the host protocol and the handler
// contracts: each converts the request message into its record, calls the handler and converts
// the reply or the error back. Also the call context built from a gRPC server call (deadline,
// cancellation by the client, incoming metadata), the call interceptors that wrap every
// adapter call (the serving layer puts metrics and panic recovery there), the error-source
// detail of QueryData errors, and the chunked data writer.
//
// Thread-safety: adapters are created once and shared by all concurrent calls; they hold no
// per-call state. A ChunkedDataWriterImpl serialises its writes with its own lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend/convert.h"
#include "backend/handler.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "metrics/registry.h"

namespace tarnix::backend {

// ---- call context ---------------------------------------------------------------------------

// The incoming gRPC metadata of a call: lower-case key -> values in order.
using GrpcMetadata = std::multimap<std::string, std::string>;

// A context for one server call: it carries the call's incoming metadata, ends at the call's
// deadline, and is cancelled when the client cancels the call. `release` must be called
// before the server context goes away (CallContext's destructor does it).
class CallContext {
 public:
  explicit CallContext(grpc::ServerContextBase* server_context,
                       const base::Context& parent = base::Context());
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

// The metadata stored for the call (empty when none).
const GrpcMetadata& IncomingMetadataFromContext(const base::Context& ctx);
base::Context WithIncomingMetadata(const base::Context& ctx, GrpcMetadata md);

// ---- interceptors ---------------------------------------------------------------------------

struct CallInfo {
  std::string_view full_method;  // "/pluginv2.Data/QueryData"
  bool server_streaming = false;
  grpc::ServerContextBase* server_context = nullptr;
};

using CallNext = std::function<grpc::Status(const base::Context&)>;
// Wraps a call: calls `next` (at most once) with the context it wants the call to run with and
// returns the call's status, or returns a status of its own. May catch exceptions that escape
// `next` (programming errors) and turn them into a status.
using CallInterceptor =
    std::function<grpc::Status(const CallInfo&, const base::Context&, const CallNext&)>;

struct AdapterOptions {
  // Outermost first.
  std::vector<CallInterceptor> interceptors;
};

// ---- errors ---------------------------------------------------------------------------------

// The gRPC status for an error: a GrpcStatusError keeps its code, message and details; any
// other error becomes Unknown with the error's text; no error is OK.
grpc::Status ToGrpcStatus(const base::Error& err);
// For a downstream error, or an error marked "plugin": a gRPC status error with code Unknown,
// the error's text and a google.rpc.ErrorInfo detail with metadata {"errorSource": source}.
// Any other error is returned unchanged.
base::Error EnrichWithErrorSourceInfo(const base::Error& err);

// ---- chunked data writer -------------------------------------------------------------------

// Sends each frame or error of a chunked query as one message. JSON frames carry their schema
// only the first time a refId/frameId pair is written.
class ChunkedDataWriterImpl : public ChunkedDataWriter {
 public:
  using WriteFn = std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>;
  ChunkedDataWriterImpl(DataFrameFormat format, WriteFn write)
      : format_(format), write_(std::move(write)) {}

  base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id,
                         std::string_view frame_id, data::Frame& frame) override;
  base::Error WriteError(const base::Context& ctx, std::string_view ref_id, config::Status status,
                         const base::Error& err) override;

 private:
  std::mutex mu_;
  std::set<std::string> sent_;
  DataFrameFormat format_;
  WriteFn write_;
};

// ---- adapters -------------------------------------------------------------------------------

// pluginv2.Data.
class DataSDKAdapter : public pluginv2::Data::Service {
 public:
  DataSDKAdapter(std::shared_ptr<QueryDataHandler> handler,
                 std::shared_ptr<QueryChunkedDataHandler> chunked_handler,
                 AdapterOptions options = {});

  // The protocol operations over an existing context (what the gRPC methods run).
  base::Error QueryData(const base::Context& ctx, const pluginv2::QueryDataRequest& msg,
                        pluginv2::QueryDataResponse* reply);
  base::Error QueryChunkedData(const base::Context& ctx,
                               const pluginv2::QueryChunkedDataRequest& msg,
                               const ChunkedDataWriterImpl::WriteFn& write);

  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* msg,
                         pluginv2::QueryDataResponse* reply) override;
  grpc::Status QueryChunkedData(
      grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* msg,
      grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override;

 private:
  std::shared_ptr<QueryDataHandler> handler_;
  std::shared_ptr<QueryChunkedDataHandler> chunked_handler_;
  AdapterOptions options_;
};

// pluginv2.Resource.
class ResourceSDKAdapter : public pluginv2::Resource::Service {
 public:
  explicit ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                              AdapterOptions options = {});

  base::Error CallResource(
      const base::Context& ctx, const pluginv2::CallResourceRequest& msg,
      const std::function<base::Error(const pluginv2::CallResourceResponse&)>& send);

  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* msg,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> handler_;
  AdapterOptions options_;
};

// pluginv2.Diagnostics. Always registered: without a handler CheckHealth answers OK;
// CollectMetrics gathers `gatherer` (the process-wide registry by default).
class DiagnosticsSDKAdapter : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsSDKAdapter(std::shared_ptr<CheckHealthHandler> handler,
                                 metrics::Gatherer* gatherer = &metrics::DefaultGatherer(),
                                 AdapterOptions options = {});

  base::Error CheckHealth(const base::Context& ctx, const pluginv2::CheckHealthRequest& msg,
                          pluginv2::CheckHealthResponse* reply);
  base::Error CollectMetrics(const base::Context& ctx, const pluginv2::CollectMetricsRequest& msg,
                             pluginv2::CollectMetricsResponse* reply);

  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* msg,
                           pluginv2::CheckHealthResponse* reply) override;
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* msg,
                              pluginv2::CollectMetricsResponse* reply) override;

 private:
  std::shared_ptr<CheckHealthHandler> handler_;
  metrics::Gatherer* gatherer_;
  AdapterOptions options_;
};

// pluginv2.Stream. Without a handler every method fails with Unimplemented "not implemented".
class StreamSDKAdapter : public pluginv2::Stream::Service {
 public:
  explicit StreamSDKAdapter(std::shared_ptr<StreamHandler> handler, AdapterOptions options = {});

  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* msg,
                               pluginv2::SubscribeStreamResponse* reply) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* msg,
                             pluginv2::PublishStreamResponse* reply) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* msg,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> handler_;
  AdapterOptions options_;
};

// pluginv2.AdmissionControl.
class AdmissionSDKAdapter : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler,
                               AdapterOptions options = {});

  grpc::Status ValidateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* msg,
                                 pluginv2::ValidationResponse* reply) override;
  grpc::Status MutateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* msg,
                               pluginv2::MutationResponse* reply) override;

 private:
  std::shared_ptr<AdmissionHandler> handler_;
  AdapterOptions options_;
};

// pluginv2.ResourceConversion. With a query conversion handler, objects that all read as JSON
// query requests are converted query by query; otherwise the object conversion handler runs.
class ConversionSDKAdapter : public pluginv2::ResourceConversion::Service {
 public:
  ConversionSDKAdapter(std::shared_ptr<ConversionHandler> handler,
                       std::shared_ptr<QueryConversionHandler> query_handler,
                       AdapterOptions options = {});

  base::Error ConvertObjects(const base::Context& ctx, const pluginv2::ConversionRequest& msg,
                             pluginv2::ConversionResponse* reply);
  grpc::Status ConvertObjects(grpc::ServerContext* sc, const pluginv2::ConversionRequest* msg,
                              pluginv2::ConversionResponse* reply) override;

 private:
  std::shared_ptr<ConversionHandler> handler_;
  std::shared_ptr<QueryConversionHandler> query_handler_;
  AdapterOptions options_;
};

// Reads a JSON QueryDataRequest (keys matched to the record's field names without regard to
// case: "PluginContext", "Headers", "Queries", "Format").
base::Result<QueryDataRequest> QueryDataRequestFromJson(std::string_view json);

}  // namespace tarnix::backend
