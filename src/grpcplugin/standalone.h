// The two debug modes of the plugin executable. Standalone server mode: started by hand with
// the "standalone" flag, the process finds its plugin directory, picks a TCP address and serves
// there (see standalone_serve.h). Dummy locator mode: a copy that the host starts finds the
// standalone server's address (from the environment or the address file next to the
// executable), tells the host to connect there with its handshake line, and idles.
//
// The failures of the mode checks are reported as plain log lines on standard error ("Error:
// <error>") and the process serves normally. Functions only; meant for start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnix::grpcplugin {

// "OV_PLUGIN_GRPC_ADDRESS_" + the plugin ID in upper case with "-" replaced by "_".
std::string StandaloneAddressEnv(std::string_view plugin_id);

struct ServerModeSettings {
  std::string address;
  std::string dir;
};

// Standalone server mode, when `standalone_flag` is set and the settings resolve: the plugin
// directory below the start directory (StandaloneStartDir of the working directory), and the
// address from the environment (even when empty) or else "127.0.0.1:<free port>". A failure
// ("plugin directory not found for plugin ID: %s", "get free port: %w") writes the line log
// "Error: <error>" and gives nothing.
std::optional<ServerModeSettings> ServerModeEnabled(std::string_view plugin_id,
                                                    bool standalone_flag);

struct ClientModeSettings {
  std::string address;
  int pid = 0;  // 0: no process ID file
};

// Dummy locator mode, when a standalone server's address is known: from the environment (even
// when empty), or else from the address file in the directory of the running executable; and
// the process ID file there names a running process or is missing. Without an address file
// the result is nothing, silently; other failures ("read standalone file: %w", "address is
// empty", "read pid file: %w", "could not parse pid: %w", "standalone server is not running")
// write the line log "Error: <error>" and give nothing.
std::optional<ClientModeSettings> ClientModeEnabled(std::string_view plugin_id);

// Writes "1|2|tcp|<address>|grpc" and a newline on standard output, then every `interval`
// "[<year-month-day hours:minutes:seconds>] using address: <address>" and a newline, for ever.
[[noreturn]] void RunDummyPluginLocator(std::string_view address, int interval_seconds = 10);

}  // namespace tarnix::grpcplugin
