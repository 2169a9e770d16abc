// TransportOptions: everything a transport is made with (TLS, proxy choice, dialer hook,
// time-outs, pool sizes, protocol switches). A plain value record, fixed once the transport is
// made; copies share the hook functions, which must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "httpclient/request.h"
#include "httpclient/tls_config.h"
#include "httpclient/url.h"

namespace tarnix::httpclient {

// Dials `address` ("host:port") over `network` ("tcp") and returns a connected socket whose
// ownership passes to the transport (it closes it). Used by the secure SOCKS proxy.
using DialContextFunc =
    std::function<base::Result<int>(const base::Context&, const std::string&, const std::string&)>;

// Chooses the proxy for a request: no value means a direct connection.
using ProxyFunc = std::function<base::Result<std::optional<URL>>(const Request&)>;

struct TransportOptions {
  // Absent: library defaults (system roots, verification on).
  std::optional<TLSConfig> tls_client_config;
  // Absent: direct connections.
  ProxyFunc proxy;
  // Absent: plain TCP connections made by the transport.
  DialContextFunc dial_context;
  // Durations of 0 mean no limit (keep_alive 0: the 15 s default period).
  base::Duration dial_timeout{0};
  base::Duration keep_alive{0};
  base::Duration tls_handshake_timeout{0};
  base::Duration response_header_timeout{0};
  base::Duration expect_continue_timeout{0};
  base::Duration idle_conn_timeout{0};
  // 0: no limit of requests in flight per host.
  int64_t max_conns_per_host = 0;
  int64_t max_idle_conns = 0;
  int64_t max_idle_conns_per_host = 0;
  // Negotiate HTTP/2 over TLS; otherwise HTTP/1.1 only.
  bool force_attempt_http2 = false;
  // Do not ask for and decode gzip bodies transparently.
  bool disable_compression = false;
  bool disable_keep_alives = false;
};

}  // namespace tarnix::httpclient
