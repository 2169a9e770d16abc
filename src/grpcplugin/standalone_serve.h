// The standalone plugin server: the plugin's gRPC services served on a TCP address, without the
// host's handshake (no cookie, no control services, no TLS), until an interrupt or termination
// signal arrives. While it serves, the address file and the process ID file in the plugin
// directory tell host-started copies of the plugin where it is.
//
// Runs once per process on the calling thread; it takes over the SIGINT and SIGTERM
// dispositions while it serves.
#pragma once

#include <string>

#include "base/error.h"
#include "grpcplugin/serving.h"

namespace tarnix::grpcplugin {

// Writes the address and process ID files into `dir`, ends other running copies of the plugin
// (FindAndKillCurrentPlugin), registers the services of `opts` directly on a server configured
// by DefaultGRPCMiddlewares ("Standalone plugin server" with "capabilities" at debug level),
// listens on `address` and serves until SIGINT or SIGTERM; then the server stops at once, the
// files are deleted however the function ends, and the result is no error ("Plugin server
// exited" at debug level). Errors: "standalone address must be specified", "directory must be
// specified", "create standalone address file: %w", "create standalone pid file: %w", those of
// GRPCServeOpts, and "listen tcp <address>: ..." when the server cannot listen.
base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const ServeOpts& opts);

}  // namespace tarnix::grpcplugin
