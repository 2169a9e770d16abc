// TLSConfig: the TLS client settings a transport applies to every connection it makes
// (verification, server name, trusted roots, client certificate, protocol versions). A plain
// value record; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnix::httpclient {

struct TLSConfig {
  bool insecure_skip_verify = false;
  // Expected server name for verification and SNI; empty: the request host.
  std::string server_name;
  // PEM text of the trusted roots; when set it replaces the system roots.
  std::optional<std::string> root_cas;
  // PEM texts of the one client certificate (chain) and its key (both set or both empty).
  std::string client_certificate;
  std::string client_key;
  // Protocol version codes (0x0303 TLS 1.2, 0x0304 TLS 1.3); 0: the library default.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};

}  // namespace tarnix::httpclient
