// The control services the host uses besides the plugin's own: plugin.GRPCBroker (the broker
// stream) and plugin.GRPCController (Shutdown). Thread-safe: the services are called on gRPC
// threads; GRPCBroker and ShutdownSignal guard their state with a mutex.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "log/log.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"

namespace tarnix::grpcplugin {

// The plugin side of the broker. This program offers no extra connections through it: it
// accepts the host's stream, takes note of what the host announces and answers knocks for
// unknown services with a refusal. Closing it ends open broker streams.
class GRPCBroker {
 public:
  explicit GRPCBroker(log::LoggerSharedPtr logger) : logger_(std::move(logger)) {}
  // Ends the broker; StartStream calls return once they notice.
  void Close();
  bool closed() const;

  const log::LoggerSharedPtr& logger() const { return logger_; }

 private:
  log::LoggerSharedPtr logger_;
  mutable std::mutex mu_;
  bool closed_ = false;  // Guarded by mu_.
};

// plugin.GRPCBroker: StartStream reads the host's ConnInfo messages until the stream ends, the
// broker is closed or the server stops.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(GRPCBroker* broker) : broker_(broker) {}
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

 private:
  GRPCBroker* broker_;
};

// A one-shot event: the host asked the server to stop.
class ShutdownSignal {
 public:
  void Notify();
  // Blocks until Notify was called.
  void Wait();
  bool notified() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // Signalled once, by Notify.
  bool notified_ = false;       // Guarded by mu_.
};

// plugin.GRPCController: Shutdown replies, and once the reply is out, notifies `signal` (the
// serving thread then stops the server at once).
class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(ShutdownSignal* signal) : signal_(signal) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context,
                                     const plugin::Empty* request,
                                     plugin::Empty* response) override;

 private:
  ShutdownSignal* signal_;
};

}  // namespace tarnix::grpcplugin
