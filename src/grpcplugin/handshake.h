// The parts of the plugin handshake that both sides share: the handshake record, the
// environment variables the host sets, the protocol-version negotiation and the handshake line
// the plugin prints on its standard output. Pure functions and plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnix::grpcplugin {

// Fixed at build time: the application protocol version and the cookie the host must set.
struct HandshakeConfig {
  unsigned protocol_version = 0;
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

// The handshake record of this plugin: version 2, "orvella_plugin_type" = "datasource".
HandshakeConfig DefaultHandshakeConfig();

// The version of the handshake line format itself (its first field).
inline constexpr int kCoreProtocolVersion = 1;

// Environment variables the host sets for the plugin.
inline constexpr char kEnvProtocolVersions[] = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr char kEnvUnixSocketDir[] = "PLUGIN_UNIX_SOCKET_DIR";
inline constexpr char kEnvUnixSocketGroup[] = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr char kEnvClientCert[] = "PLUGIN_CLIENT_CERT";
inline constexpr char kEnvMultiplexGrpc[] = "PLUGIN_MULTIPLEX_GRPC";

// A comma-separated version list as the host sends it. Entries that are not integers are kept
// in `invalid`, in order; integers beyond the range of int are dropped (no version matches them).
struct ProtocolVersionList {
  std::vector<int> versions;
  std::vector<std::string> invalid;
};
ProtocolVersionList ParseProtocolVersions(std::string_view list);

// The application protocol to speak: the highest of `offered` (the plugin's versions) that the
// host lists; when the host lists none of them, the highest offered one anyway. `fallback`
// when nothing is offered.
int ChooseProtocolVersion(const std::vector<int>& host_versions, const std::vector<int>& offered,
                          int fallback);

// Reads a decimal integer: an optional sign and decimal digits, nothing else, within int range.
base::Result<int> ParseInt(std::string_view text);
// Reads a boolean: 1 t T TRUE true True are true, 0 f F FALSE false False are false.
base::Result<bool> ParseBool(std::string_view text);

// The handshake line: "1|2|unix|/tmp/plugin123|grpc|<cert>" with an optional seventh field
// "true" when the host asked for connection multiplexing.
struct HandshakeLine {
  int core_version = kCoreProtocolVersion;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert_der;  // empty without automatic mutual TLS
  bool multiplex = false;       // the seventh field is present

  // The line without the final newline ("%d|%d|%s|%s|%s|%s" plus "|true").
  std::string Format() const;
  // Parses one line (a final "\n" or "\r\n" is allowed). Fails on a wrong field count, a
  // non-numeric version, an undecodable certificate or an unknown seventh field.
  static base::Result<HandshakeLine> Parse(std::string_view line);
};

}  // namespace tarnix::grpcplugin
