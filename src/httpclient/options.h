// The options record of one outgoing HTTP client and its sub-records (time-outs and pool
// sizes, basic authentication, TLS, SigV4, secure SOCKS proxy), with the process-wide
// DefaultTimeouts. Options are plain values built once per client; copies share the
// middleware objects but nothing mutable. DefaultTimeouts is read-only.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "httpclient/http.h"
#include "httpclient/proxy/options.h"

namespace tarnix::httpclient {

class Middleware;
using MiddlewareConstSharedPtr = std::shared_ptr<const Middleware>;
using MiddlewareList = std::vector<MiddlewareConstSharedPtr>;
class Client;
struct TransportOptions;
struct TLSConfig;

// Durations are nanosecond counts; 0 means no limit or the transport's default.
struct TimeoutOptions {
  base::Duration timeout{0};
  base::Duration dial_timeout{0};
  base::Duration keep_alive{0};
  base::Duration tls_handshake_timeout{0};
  base::Duration expect_continue_timeout{0};
  int64_t max_conns_per_host = 0;
  int64_t max_idle_conns = 0;
  int64_t max_idle_conns_per_host = 0;
  base::Duration idle_conn_timeout{0};

  bool operator==(const TimeoutOptions&) const = default;
};

// 30 s, 10 s, 30 s, 10 s, 1 s, 0, 100, 100, 90 s.
const TimeoutOptions& DefaultTimeouts();

struct BasicAuthOptions {
  std::string user;
  std::string password;
};

// TLS versions are the protocol codes (0x0303 TLS 1.2, 0x0304 TLS 1.3); 0 is the default.
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct TLSOptions {
  std::string ca_certificate;      // PEM; empty: system roots
  std::string client_certificate;  // PEM
  std::string client_key;          // PEM
  bool insecure_skip_verify = false;
  std::string server_name;
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};

struct SigV4Config {
  std::string auth_type;
  std::string profile;
  std::string service;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string assume_role_arn;
  std::string external_id;
  std::string region;
};

struct Options;

// Hooks modify the object they are given in place. ConfigureTransportFunc gets the options the
// transport is about to be made with.
using ConfigureMiddlewareFunc = std::function<MiddlewareList(const Options&, MiddlewareList)>;
using ConfigureClientFunc = std::function<void(const Options&, Client&)>;
using ConfigureTransportFunc = std::function<void(const Options&, TransportOptions&)>;
using ConfigureTLSConfigFunc = std::function<void(const Options&, TLSConfig&)>;

struct Options {
  // Absent: DefaultTimeouts.
  std::optional<TimeoutOptions> timeouts;
  // Present: basic authentication is added.
  std::optional<BasicAuthOptions> basic_auth;
  // Absent: platform TLS defaults.
  std::optional<TLSOptions> tls;
  // Present: requests are SigV4-signed.
  std::optional<SigV4Config> sigv4;
  // Present and enabled: connections pass through the secure SOCKS proxy.
  std::optional<proxy::Options> proxy_options;
  // Headers put on every request.
  Header header;
  // Free-form values for middlewares ("orvellaData", "orvellaSecureData").
  std::map<std::string, std::any> custom_options;
  // "datasource_name", "datasource_uid", "datasource_type".
  std::map<std::string, std::string> labels;
  // Absent: the default list; an empty list means no middlewares.
  std::optional<MiddlewareList> middlewares;
  ConfigureMiddlewareFunc configure_middleware;
  ConfigureClientFunc configure_client;
  ConfigureTransportFunc configure_transport;
  ConfigureTLSConfigFunc configure_tls_config;
  // Forward the incoming call's HTTP headers on this client's requests.
  bool forward_http_headers = false;
};

}  // namespace tarnix::httpclient
