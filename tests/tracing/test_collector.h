// A test OTLP collector: a gRPC server on 127.0.0.1 (ephemeral port) implementing the OTLP trace
// service, keeping every request it receives. Thread-safe; stops when destroyed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tarnix::tracing::testing {

namespace otlp = opentelemetry::proto::collector::trace::v1;

class TestCollector final : public otlp::TraceService::Service {
 public:
  TestCollector() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~TestCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*req);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // All spans received so far, with the resource attributes of their request.
  struct ReceivedSpan {
    opentelemetry::proto::trace::v1::Span span;
    opentelemetry::proto::resource::v1::Resource resource;
    std::string scope;
  };
  std::vector<ReceivedSpan> Spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    return SpansLocked();
  }
  // Waits until at least n spans arrived (or 20 s passed).
  std::vector<ReceivedSpan> WaitForSpans(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return SpansLocked().size() >= n; });
    return SpansLocked();
  }
  size_t RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  std::vector<ReceivedSpan> SpansLocked() const {
    std::vector<ReceivedSpan> out;
    for (const auto& r : requests_)
      for (const auto& rs : r.resource_spans())
        for (const auto& ss : rs.scope_spans())
          for (const auto& s : ss.spans()) out.push_back({s, rs.resource(), ss.scope().name()});
    return out;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<otlp::ExportTraceServiceRequest> requests_;
};

}  // namespace tarnix::tracing::testing
