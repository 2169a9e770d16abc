// The gRPC server metrics: "grpc_server_started_total", "grpc_server_handled_total",
// "grpc_server_msg_received_total", "grpc_server_msg_sent_total" and
// "grpc_server_handling_seconds", kept by a server interceptor for every call. The metrics are
// registered on the default registry once, when first asked for; the interceptor is shared by
// all calls and safe for concurrent use.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

#include "metrics/metrics.h"

namespace tarnix::grpcplugin {

struct GRPCServerMetrics {
  std::shared_ptr<metrics::CounterVec> started;
  std::shared_ptr<metrics::CounterVec> handled;
  std::shared_ptr<metrics::CounterVec> msg_received;
  std::shared_ptr<metrics::CounterVec> msg_sent;
  std::shared_ptr<metrics::HistogramVec> handling_seconds;
};

// The process-wide metrics (registered on the default registry at the first call).
const GRPCServerMetrics& DefaultGRPCServerMetrics();

// One metrics interceptor per call, over DefaultGRPCServerMetrics().
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory();

}  // namespace tarnix::grpcplugin
