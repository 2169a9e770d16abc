// The HTTP transport: the innermost round tripper, built on libcurl. Each transport owns a pool
// of connections shared by its requests (a curl share of connections, DNS entries and TLS
// sessions, plus a free list of curl handles). A response body is read by pull: each Read
// drives the request's own curl multi handle until data for the caller's buffer arrives, so no
// thread is added per request and the body is never buffered whole (the transfer is paused
// when the small staging buffer is full).
//
// Settings are public fields: set them (and TLS, proxy and dialer hooks) before the transport
// is first used. RoundTrip is thread-safe; a response body is read by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "httpclient/http.h"

namespace tarnix::httpclient {

// TLS client settings applied to every connection of a transport.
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

// Dials `address` ("host:port") over `network` ("tcp") and returns a connected socket whose
// ownership passes to the transport (it closes it). Used by the secure SOCKS proxy.
using DialContextFunc =
    std::function<Result<int>(const base::Context&, const std::string&, const std::string&)>;

// Chooses the proxy for a request: no value means a direct connection.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Request&)>;

// The proxy named by HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and their lower-case forms) for the
// request's URL, as Go's http.ProxyFromEnvironment chooses it: requests to localhost and
// loopback addresses are never proxied. The variables are read on first use.
Result<std::optional<Url>> ProxyFromEnvironment(const Request& req);

class Transport : public RoundTripper {
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Absent: library defaults (system roots, verification on).
  std::optional<TLSConfig> tls_client_config;
  // Absent: direct connections.
  ProxyFunc proxy;
  // Absent: plain TCP connections made by the transport.
  DialContextFunc dial_context;
  base::Duration dial_timeout{0};
  base::Duration keep_alive{0};
  base::Duration tls_handshake_timeout{0};
  base::Duration response_header_timeout{0};
  base::Duration expect_continue_timeout{0};
  base::Duration idle_conn_timeout{0};
  int64_t max_conns_per_host = 0;
  int64_t max_idle_conns = 0;
  int64_t max_idle_conns_per_host = 0;
  // Negotiate HTTP/2 over TLS; otherwise HTTP/1.1 only.
  bool force_attempt_http2 = false;
  // Do not ask for and decode gzip bodies transparently.
  bool disable_compression = false;
  bool disable_keep_alives = false;

  Result<ResponsePtr> RoundTrip(Request& req) override;

  // Closes the idle pooled connections.
  void CloseIdleConnections();
  // The number of connections this transport has opened so far.
  int64_t ConnectionsOpened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide shared transport (the secure SOCKS proxy refuses to configure it).
Transport& DefaultTransport();

}  // namespace tarnix::httpclient
