// Options of the secure SOCKS proxy dialer: whether the proxy is enabled for a data source, the
// SOCKS5 credentials, dial time-outs and the host's proxy client configuration (address,
// certificates). Plain value records; copies are independent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/config.h"

namespace tarnix::httpclient::proxy {

// The host's proxy client configuration (address, certificate files or PEM texts, server
// name, plain-TCP permission), as the host configuration carries it.
using ClientCfg = config::ProxyClientCfg;

// SOCKS5 user/password authentication.
struct AuthOptions {
  std::string username;
  std::string password;
};

// Dial time-out and TCP keep-alive period of connections to the proxy.
struct TimeoutOptions {
  base::Duration timeout{0};
  base::Duration keep_alive{0};
};

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultKeepAlive = std::chrono::seconds(30);

struct Options {
  bool enabled = false;
  std::string datasource_name;
  std::string datasource_type;
  std::optional<AuthOptions> auth;
  std::optional<TimeoutOptions> timeouts;
  std::optional<ClientCfg> client_cfg;
};

}  // namespace tarnix::httpclient::proxy
