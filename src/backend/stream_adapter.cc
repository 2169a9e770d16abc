/*
 * Serves the subscribe, publish and run calls of a stream by converting the request, passing it to
 * the handler and turning the outcome into a gRPC status. Each method first checks for a handler
 * and then does its work inside RunCall. Subscribe and publish fill a single reply, while
 * RunStream gives the handler a sender whose packets reach the reply stream through
 * WriterPacketSender.
 */
#include "backend/stream_adapter.h"

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

namespace {

// Borrows the writer of one call, so it must not outlive that call. A failed Write becomes
// StreamClosed, which tells the sending code that the stream takes no more packets.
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
  // Checked before RunCall, so a call without a handler returns without passing through it.
  if (!handler_) return NotImplemented();
  return RunCall(
      options_, "/pluginv2.Stream/SubscribeStream", false, sc, [&](const base::Context& ctx) {
        auto res =
            handler_->SubscribeStream(ctx, ConvertFromProtobuf::SubscribeStreamRequest(*msg));
        if (!res.ok()) return ToGRPCStatus(res.error());
        // The cast carries over the number, so the handler's status enum must keep the same values
        // as the protobuf one.
        reply->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(res->status));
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
        if (!res.ok()) return ToGRPCStatus(res.error());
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
    // Both objects live on this stack frame, so the handler must be finished with the sender, on
    // every thread, before its RunStream returns.
    WriterPacketSender packets(writer);
    StreamSender sender(&packets);
    return ToGRPCStatus(
        handler_->RunStream(ctx, ConvertFromProtobuf::RunStreamRequest(*msg), sender));
  });
}

}  // namespace tarnix::backend
