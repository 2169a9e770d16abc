// The serving layer: what happens between the program entry handing over its handlers and the
// handshake layer serving them. ServeOpts names the handlers; GRPCServeOpts wraps them in the
// handler chain and builds the service adapters; DefaultGRPCMiddlewares configures the gRPC
// server (message size limits, server tracing, the "grpc_server_*" metrics, panic recovery);
// Serve hands the service sets to the handshake layer; ManageServing adds the default handler
// middlewares and closes tracing when serving ends.
//
// Everything here is built once at start-up and then shared by all concurrent calls.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/admission_adapter.h"
#include "backend/call_interceptor.h"
#include "backend/conversion_adapter.h"
#include "backend/data_adapter.h"
#include "backend/diagnostics_adapter.h"
#include "backend/handler.h"
#include "backend/resource_adapter.h"
#include "backend/stream_adapter.h"
#include "base/error.h"
#include "base/result.h"
#include "grpcplugin/serve.h"

namespace tarnix::grpcplugin {

// Message size limits of the gRPC server.
struct GRPCSettings {
  // Bytes; 0 or less means kDefaultMaxReceiveMsgSize.
  int max_receive_msg_size = 0;
  // Bytes; 0 or less means the gRPC server's own default.
  int max_send_msg_size = 0;
};

inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// What the serving layer serves. Every handler is optional.
struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> check_health_handler;
  std::shared_ptr<backend::CallResourceHandler> call_resource_handler;
  std::shared_ptr<backend::QueryDataHandler> query_data_handler;
  std::shared_ptr<backend::QueryChunkedDataHandler> query_chunked_data_handler;
  std::shared_ptr<backend::StreamHandler> stream_handler;
  std::shared_ptr<backend::AdmissionHandler> admission_handler;
  std::shared_ptr<backend::ConversionHandler> conversion_handler;
  std::shared_ptr<backend::QueryConversionHandler> query_conversion_handler;
  GRPCSettings grpc_settings;
  // Outermost first.
  std::vector<backend::HandlerMiddlewareSharedPtr> handler_middlewares;
  // Extra service-set objects by set name.
  PluginSet extra_plugins;
};

// The service adapters around the wrapped handler (absent ones are not served).
struct ServiceServers {
  std::shared_ptr<backend::DiagnosticsSDKAdapter> diagnostics;
  std::shared_ptr<backend::ResourceSDKAdapter> resource;
  std::shared_ptr<backend::DataSDKAdapter> data;
  std::shared_ptr<backend::StreamSDKAdapter> stream;
  std::shared_ptr<backend::AdmissionSDKAdapter> admission;
  std::shared_ptr<backend::ConversionSDKAdapter> conversion;
  PluginSet extra_plugins;
  // Empty: DefaultGRPCServer.
  GRPCServerFactory grpc_server;
};

// The handler fields of `opts` in a Handlers record, wrapped in `opts.handler_middlewares`. A
// query conversion handler joins the conversion handler in a QueryAwareConversionHandler, so
// that every ConvertObjects call passes the chain.
base::Result<backend::HandlerSharedPtr> HandlerWithMiddlewares(const ServeOpts& opts);

// The wrapped handler and the adapters (Diagnostics always, the others when their handler is
// set; every adapter calls the wrapped handler). Error: "failed to create handler with
// middlewares: %w".
base::Result<ServiceServers> GRPCServeOpts(const ServeOpts& opts);

// The call interceptors of every adapter, outermost first: the server span of the call put
// into the call's context, then panic recovery with HandlePanic.
std::vector<backend::CallInterceptor> DefaultCallInterceptors();

// Configures `builder`: the send limit (only when set), the receive limit, and the server
// interceptors (tracing, then the gRPC server metrics). The metrics are created and registered
// on the default registry on the first call.
void DefaultGRPCMiddlewares(const ServeOpts& opts, grpc::ServerBuilder& builder);

// The recovery of a call that ended with a programming error: logs "panic triggered" with
// "error" and "stack" at error level and returns Unknown with "panic triggered: <value>".
grpc::Status HandlePanic(std::string_view value);

// The service sets of `servers`: the extra plugins, then "diagnostics", "resource", "data",
// "stream", "admission" and "conversion" for each adapter present.
PluginSet ServiceSets(const ServiceServers& servers);

// Serves the service sets through the handshake layer ("Serving plugin" with "plugins" before,
// "Plugin server exited" after, both at debug). Returns when serving has ended, with the error
// of the handshake layer when serving could not begin.
base::Error ServeServiceSets(const ServiceServers& servers);

// Normal serving: GRPCServeOpts, a server factory with DefaultGRPCMiddlewares, then
// ServeServiceSets.
base::Error Serve(const ServeOpts& opts);

// The serving entry: prepends the default handler middlewares to `opts.handler_middlewares`,
// then serves in one of three ways: the standalone server when `standalone_flag` is set and its
// settings resolve (GracefulStandaloneServe), the dummy plugin locator when a standalone
// server's address is known (it never returns), or else normal serving (Serve). Closes tracing
// before returning the result of serving.
base::Error ManageServing(std::string_view plugin_id, ServeOpts opts, bool standalone_flag = false);

}  // namespace tarnix::grpcplugin
