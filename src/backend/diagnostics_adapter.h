// DiagnosticsSDKAdapter: the pluginv2.Diagnostics service: CheckHealth over the health handler,
// CollectMetrics from a metrics gatherer.
//
// Thread-safety: created once and shared by all concurrent calls; holds no per-call state.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "backend.grpc.pb.h"
#include "backend/call_interceptor.h"
#include "backend/handler.h"
#include "base/context.h"
#include "base/error.h"
#include "metrics/registry.h"

namespace tarnix::backend {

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

}  // namespace tarnix::backend
