// Call interceptors: functions that wrap every service adapter call (the serving layer puts the
// server span and panic recovery there), and RunCall, which runs one call through them. The
// recovery interceptor is the one place that turns an exception escaping a call into a status;
// without it an exception goes on to the gRPC library.
//
// Thread-safety: interceptors are shared by all concurrent calls and must be safe for
// concurrent use; RunCall holds no state.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tarnix::backend {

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

// Runs one gRPC call: builds its CallContext, then the interceptors (outermost first), then
// `body`.
grpc::Status RunCallThrough(const AdapterOptions& options, std::string_view method, bool streaming,
                            grpc::ServerContextBase* sc, const CallNext& body);

// RunCallThrough for any callable body; the body is referenced, not copied.
template <class Body>
grpc::Status RunCall(const AdapterOptions& options, std::string_view method, bool streaming,
                     grpc::ServerContextBase* sc, Body&& body) {
  // Holds one reference, so it needs no allocation.
  CallNext run_body = [&body](const base::Context& ctx) { return body(ctx); };
  return RunCallThrough(options, method, streaming, sc, run_body);
}

}  // namespace tarnix::backend
