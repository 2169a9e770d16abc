// DataSDKAdapter: the pluginv2.Data service over the query handlers. Converts each request
// message into its record, runs the call through the call interceptors, calls the handler and
// converts the reply or error back (QueryData errors carry their error source as a detail).
// The service registers its two methods itself: the QueryData reply goes to gRPC already in its
// wire form (EncodedReply), so that the encoded frames are not copied once more to be sent.
//
// Thread-safety: created once and shared by all concurrent calls; holds no per-call state.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "backend.grpc.pb.h"
#include "backend/call_interceptor.h"
#include "backend/chunked_data_writer_impl.h"
#include "backend/encoded_reply.h"
#include "backend/handler.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnix::backend {

// pluginv2.Data.
class DataSDKAdapter : public grpc::Service {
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

  // QueryData with the reply in its wire form (what the server runs); the same bytes as the
  // message form below serialized deterministically.
  base::Error QueryData(const base::Context& ctx, const pluginv2::QueryDataRequest& msg,
                        EncodedReply* reply);

  // The gRPC methods.
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* msg,
                         EncodedReply* reply);
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* msg,
                         pluginv2::QueryDataResponse* reply);
  grpc::Status QueryChunkedData(grpc::ServerContext* sc,
                                const pluginv2::QueryChunkedDataRequest* msg,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer);

 private:
  std::shared_ptr<QueryDataHandler> handler_;
  std::shared_ptr<QueryChunkedDataHandler> chunked_handler_;
  AdapterOptions options_;
};

}  // namespace tarnix::backend
