/*
 * Answers the host's broker stream and turns its shutdown request into an event another thread can
 * wait for. The broker handler loops over incoming messages, refusing knocks and logging the rest,
 * until the shared closed flag is set or reading or writing fails. Shutdown travels through a
 * self-deleting reactor, which raises the signal only after its reply is done.
 */
#include "grpcplugin/control.h"

#include "base/format.h"

namespace tarnix::grpcplugin {

void GRPCBroker::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

bool GRPCBroker::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  plugin::ConnInfo info;
  // The flag is tested only between messages, so a stream blocked in Read notices Close after its
  // next message arrives or the stream ends.
  while (!broker_->closed() && stream->Read(&info)) {
    if (info.has_knock() && info.knock().knock() && !info.knock().ack()) {
      // A knock for a connection this side never offered: refuse it so the asker does not wait.
      plugin::ConnInfo reply;
      reply.set_service_id(info.service_id());
      reply.mutable_knock()->set_knock(true);
      reply.mutable_knock()->set_ack(false);
      reply.mutable_knock()->set_error(
          base::Sprintf("no connection for service id %d", info.service_id()));
      if (!stream->Write(reply)) break;
      continue;
    }
    broker_->logger()->Trace("broker received connection info", "id", info.service_id(), "network",
                             info.network(), "address", info.address());
  }
  return grpc::Status::OK;
}

void ShutdownSignal::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

void ShutdownSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wakeups and a Notify that came before Wait, which then returns
  // at once.
  cv_.wait(lock, [&] { return notified_; });
}

bool ShutdownSignal::notified() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notified_;
}

namespace {

// Finishes at once; OnDone runs after the reply was sent, which is when the stop may begin.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  // signal_ is set before Finish starts the completion that leads to OnDone.
  explicit ShutdownReactor(ShutdownSignal* signal) : signal_(signal) { Finish(grpc::Status::OK); }
  void OnDone() override {
    signal_->Notify();
    // The reactor is heap-allocated per call and frees itself here, so no member may be used
    // afterwards.
    delete this;
  }

 private:
  ShutdownSignal* signal_;
};

}  // namespace

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext* /*context*/,
                                                      const plugin::Empty* /*request*/,
                                                      plugin::Empty* /*response*/) {
  return new ShutdownReactor(signal_);
}

}  // namespace tarnix::grpcplugin
