/*
 * Turns a ServeOpts full of handlers into a running plugin server. ManageServing is the outermost
 * step: it prepares the process, puts the default middlewares in front, picks one of three ways to
 * run and closes tracing afterwards. On the ordinary path Serve has GRPCServeOpts wrap the
 * handlers in one middleware chain and build service adapters that share it. ServiceSets then
 * gives the adapters their names, and ServeServiceSets hands them to the handshake layer, which
 * calls back the builder factory set in Serve.
 */
#include "grpcplugin/serving.h"

#include <execinfo.h>

#include <optional>

#include "backend/handler_middlewares.h"
#include "backend/middleware.h"
#include "backend/query_conversion_handler.h"
#include "grpcplugin/grpc_metrics.h"
#include "grpcplugin/process.h"
#include "grpcplugin/standalone.h"
#include "grpcplugin/standalone_serve.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "tracing/instrumentation.h"
#include "tracing/setup.h"

namespace tarnix::grpcplugin {

using base::Error;
using base::Result;

namespace {

// A service-set object that registers one adapter.
template <class Service>
class AdapterPlugin : public GRPCPlugin {
 public:
  explicit AdapterPlugin(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  Error GRPCServer(GRPCBroker&, grpc::ServerBuilder& builder) override {
    builder.RegisterService(service_.get());
    return Error();
  }

 private:
  // The builder receives only a raw pointer, so this reference keeps the service alive for as long
  // as the plugin set holds the object.
  std::shared_ptr<Service> service_;
};

// A null service leaves the set untouched, including an entry already stored under that name; a
// non-null one replaces such an entry.
template <class Service>
void AddSet(PluginSet& set, const char* name, const std::shared_ptr<Service>& service) {
  if (service) set[name] = std::make_shared<AdapterPlugin<Service>>(service);
}

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  // backtrace_symbols returns one allocated block that also holds the strings, so a single free
  // releases it all, and a null result is harmless here.
  std::free(symbols);
  return out;
}

}  // namespace

// Copies the handlers as they are, null ones included, and wraps them as a whole. The result
// therefore does not tell which handlers exist, which is why GRPCServeOpts tests the fields of
// opts instead.
Result<backend::HandlerSharedPtr> HandlerWithMiddlewares(const ServeOpts& opts) {
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->query_data_handler = opts.query_data_handler;
  handlers->query_chunked_data_handler = opts.query_chunked_data_handler;
  handlers->check_health_handler = opts.check_health_handler;
  handlers->call_resource_handler = opts.call_resource_handler;
  handlers->stream_handler = opts.stream_handler;
  handlers->admission_handler = opts.admission_handler;
  // With query conversion, ConvertObjects tries it first; either way the call passes the chain.
  handlers->conversion_handler = opts.query_conversion_handler
                                     ? std::make_shared<backend::QueryAwareConversionHandler>(
                                           opts.conversion_handler, opts.query_conversion_handler)
                                     : opts.conversion_handler;
  TARNIX_ASSIGN_OR_RETURN(auto wrapped,
                          backend::HandlerFromMiddlewares(handlers, opts.handler_middlewares));
  return backend::HandlerSharedPtr(std::move(wrapped));
}

std::vector<backend::CallInterceptor> DefaultCallInterceptors() {
  backend::CallInterceptor server_span = [](const backend::CallInfo& info, const base::Context& ctx,
                                            const backend::CallNext& next) {
    // Without a server context there is nothing to derive a call context from, so the call goes on
    // with the one it came with.
    if (info.server_context == nullptr) return next(ctx);
    return next(tracing::ServerCallContext(ctx, *info.server_context));
  };
  backend::CallInterceptor recovery = [](const backend::CallInfo&, const base::Context& ctx,
                                         const backend::CallNext& next) {
    // An exception from the rest of the call becomes a gRPC status here. A
    // std::runtime_error("boom") ends as UNKNOWN with the message "panic triggered: boom".
    try {
      return next(ctx);
    } catch (const std::exception& e) {
      return HandlePanic(e.what());
    } catch (...) {
      return HandlePanic("unknown exception");
    }
  };
  return {std::move(server_span), std::move(recovery)};
}

grpc::Status HandlePanic(std::string_view value) {
  // The stack is taken inside the catch block, after unwinding, so it shows the path to the
  // recovery interceptor and not the frames below it that threw.
  log::DefaultLogger()->Error("panic triggered", "error", value, "stack", CurrentStack());
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + std::string(value));
}

Result<ServiceServers> GRPCServeOpts(const ServeOpts& opts) {
  Result<backend::HandlerSharedPtr> wrapped = HandlerWithMiddlewares(opts);
  if (!wrapped.ok()) {
    return errors::Errorf("failed to create handler with middlewares: %w", wrapped.error());
  }
  backend::HandlerSharedPtr h = *wrapped;
  backend::AdapterOptions adapter_options{DefaultCallInterceptors()};
  ServiceServers servers;
  // Made without a condition, so diagnostics is served even when opts has no check_health_handler.
  servers.diagnostics = std::make_shared<backend::DiagnosticsSDKAdapter>(
      h, &metrics::DefaultGatherer(), adapter_options);
  if (opts.call_resource_handler) {
    servers.resource = std::make_shared<backend::ResourceSDKAdapter>(h, adapter_options);
  }
  // query_data_handler alone decides whether the data service exists; query_chunked_data_handler
  // has no say in it. The same chain fills both handler arguments.
  if (opts.query_data_handler) {
    servers.data = std::make_shared<backend::DataSDKAdapter>(h, h, adapter_options);
  }
  if (opts.stream_handler) {
    servers.stream = std::make_shared<backend::StreamSDKAdapter>(h, adapter_options);
  }
  if (opts.admission_handler) {
    servers.admission = std::make_shared<backend::AdmissionSDKAdapter>(h, adapter_options);
  }
  // Either handler is enough, since HandlerWithMiddlewares puts a query conversion handler into
  // the same conversion slot.
  if (opts.conversion_handler || opts.query_conversion_handler) {
    servers.conversion = std::make_shared<backend::ConversionSDKAdapter>(h, adapter_options);
  }
  servers.extra_plugins = opts.extra_plugins;
  return servers;
}

void DefaultGRPCMiddlewares(const ServeOpts& opts, grpc::ServerBuilder& builder) {
  // Zero or a negative value leaves the library's own send limit in place. The receive limit is
  // set in both cases, because gRPC's default of 4 MB would otherwise apply.
  if (opts.grpc_settings.max_send_msg_size > 0) {
    builder.SetMaxSendMessageSize(opts.grpc_settings.max_send_msg_size);
  }
  builder.SetMaxReceiveMessageSize(opts.grpc_settings.max_receive_msg_size > 0
                                       ? opts.grpc_settings.max_receive_msg_size
                                       : kDefaultMaxReceiveMsgSize);
  DefaultGRPCServerMetrics();
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(tracing::NewServerTracingInterceptorFactory());
  creators.push_back(NewServerMetricsInterceptorFactory());
  // The call replaces the builder's whole interceptor list, so both factories have to go in
  // together.
  builder.experimental().SetInterceptorCreators(std::move(creators));
}

PluginSet ServiceSets(const ServiceServers& servers) {
  // Starting from the extra plugins lets the adapters win a name clash: an extra "data" entry
  // survives only if servers.data is null.
  PluginSet set = servers.extra_plugins;
  AddSet(set, "diagnostics", servers.diagnostics);
  AddSet(set, "resource", servers.resource);
  AddSet(set, "data", servers.data);
  AddSet(set, "stream", servers.stream);
  AddSet(set, "admission", servers.admission);
  AddSet(set, "conversion", servers.conversion);
  return set;
}

Error ServeServiceSets(const ServiceServers& servers) {
  PluginSet set = ServiceSets(servers);
  std::vector<std::string> names;
  for (const auto& [name, plugin] : set) names.push_back(name);
  log::DefaultLogger()->Debug("Serving plugin", "plugins", names);
  ServeConfig config;
  config.handshake_config = DefaultHandshakeConfig();
  // The only version offered to the host. The names were collected above because the set is moved
  // away here.
  config.versioned_plugins[2] = std::move(set);
  config.grpc_server = servers.grpc_server ? servers.grpc_server : DefaultGRPCServer;
  Error err = grpcplugin::Serve(std::move(config));
  log::DefaultLogger()->Debug("Plugin server exited");
  return err;
}

Error Serve(const ServeOpts& opts) {
  TARNIX_ASSIGN_OR_RETURN(ServiceServers servers, GRPCServeOpts(opts));
  // Captures opts by value, so the factory does not depend on the caller's object. The limits and
  // interceptors are applied when the handshake layer calls it, before the server is built from
  // the builder.
  servers.grpc_server = [opts](const ExtraServerOptions& extra) {
    std::unique_ptr<grpc::ServerBuilder> builder = DefaultGRPCServer(extra);
    DefaultGRPCMiddlewares(opts, *builder);
    return builder;
  };
  return ServeServiceSets(servers);
}

Error ManageServing(std::string_view plugin_id, ServeOpts opts, bool standalone_flag) {
  PrepareProcess();
  std::vector<backend::HandlerMiddlewareSharedPtr> middlewares =
      backend::DefaultHandlerMiddlewares();
  // Defaults come first and the caller's middlewares keep their order behind them: defaults d1, d2
  // and a caller's u1 give d1, d2, u1.
  middlewares.insert(middlewares.end(), opts.handler_middlewares.begin(),
                     opts.handler_middlewares.end());
  opts.handler_middlewares = std::move(middlewares);
  Error result;
  // Standalone server mode is tested first and wins; client mode is looked at only when it is off.
  if (std::optional<ServerModeSettings> server = ServerModeEnabled(plugin_id, standalone_flag)) {
    result = GracefulStandaloneServe(server->address, server->dir, opts);
  } else if (std::optional<ClientModeSettings> client = ClientModeEnabled(plugin_id)) {
    log::DefaultLogger()->Debug("Running dummy plugin locator", "addr", client->address, "pid",
                                std::to_string(client->pid));
    // The locator reports no error, so result keeps its initial value of success.
    RunDummyPluginLocator(client->address);
  } else {
    result = Serve(opts);
  }
  // Reached after all three modes, also when result holds an error, so tracing is closed once
  // serving is over and before the caller sees the outcome.
  tracing::CloseTracing(log::DefaultLogger());
  return result;
}

}  // namespace tarnix::grpcplugin
