// Serving the plugin to the host: the handshake with the host (cookie, protocol version, Unix
// socket, optional automatic mutual TLS, handshake line), the control services (health,
// reflection, broker, controller, stdio), capture of standard output and standard error, and
// the wait until the host calls plugin.GRPCController/Shutdown.
//
// gRPC's C++ server takes its services before it exists, so a service set registers its
// services on the grpc::ServerBuilder that the server factory made, and the services must live
// until the server is gone: Serve keeps the set objects alive until it returns.
//
// Connection multiplexing ("PLUGIN_MULTIPLEX_GRPC"): the handshake line announces it for any
// non-empty value, and the socket serves gRPC directly either way (every connection the host
// opens is a gRPC connection to the same server).
//
// The socket file is readable and writable by its owner only (0600, whatever the umask), or
// also by the group named in "PLUGIN_UNIX_SOCKET_GROUP" (0660).
//
// Signals: from the start of the server, a termination signal (SIGTERM) stops serving as the
// host's Shutdown does (the socket file is removed); after the handshake line, interrupts
// (SIGINT) are counted in the log and ignored for the rest of the process's life.
//
// Serve runs once per process: it takes over fds 1 and 2 and the SIGINT and SIGTERM
// dispositions.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "grpcplugin/control.h"
#include "grpcplugin/handshake.h"
#include "log/log.h"

namespace tarnix::grpcplugin {

// An object of a service set. Objects that can serve gRPC implement GRPCPlugin.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A service-set object that registers gRPC services.
class GRPCPlugin : public Plugin {
 public:
  // Registers this object's services on `builder`. The services must stay valid until the
  // server built from `builder` is destroyed (keep them as members of this object). An error
  // ends serving before the handshake.
  virtual base::Error GRPCServer(GRPCBroker& broker, grpc::ServerBuilder& builder) = 0;
};

// Service sets by name, and by application protocol version.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;
using VersionedPluginSets = std::map<int, PluginSet>;

// The options Serve wants on the server besides the factory's own.
struct ExtraServerOptions {
  // Credentials of the listening socket: TLS with the generated certificate under automatic
  // mutual TLS, insecure otherwise. Serve applies them when it adds the listening port.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  bool tls = false;
};

// Makes a new, configured server builder (message size limits, interceptors, ...). Serve adds
// the services and the listening port and starts the server.
using GRPCServerFactory =
    std::function<std::unique_ptr<grpc::ServerBuilder>(const ExtraServerOptions&)>;

// A plain builder without options of its own.
std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer(const ExtraServerOptions& options);

struct ServeConfig {
  HandshakeConfig handshake_config;
  VersionedPluginSets versioned_plugins;
  // Empty: DefaultGRPCServer.
  GRPCServerFactory grpc_server;
  // The handshake layer's logger; empty: a trace-level JSON logger on the log output (the
  // standard error the process started with).
  log::LoggerSharedPtr logger;
  // Called once serving has begun: after the handshake line, with fds 1 and 2 captured.
  std::function<void()> on_serving;
};

// The process-wide hook called once serving has begun when a ServeConfig has no on_serving
// of its own (set once at start-up, before serving; not synchronised).
void SetServingHook(std::function<void()> hook);
std::function<void()>* ServingHook();

// Runs the handshake and serves until the host stops the server; returns no error when serving
// has ended that way. A failure before serving begins is logged on the handshake logger and
// returned: the socket or its group ("plugin init error: %w"), a service set that cannot be
// registered ("protocol init: %w"), a client certificate that does not parse ("client cert
// provided but failed to parse: %w") and the automatic TLS certificate ("failed to generate
// server certificate: %w", "failed to parse server certificate: %w"). Ends the process with
// status 1 after its plain-text message when the cookie is missing or wrong, when the handshake
// record has no cookie, or when the stdio pipes cannot be created.
base::Error Serve(ServeConfig config);

}  // namespace tarnix::grpcplugin
