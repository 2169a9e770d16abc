// The secure SOCKS proxy: when a data source enables it and the host configuration names the
// proxy, every connection of the data source's HTTP clients is dialled through the host's
// SOCKS5 proxy, reached over TLS 1.3 with a client certificate (or plain TCP when the host
// allows it). Each dial is measured in "orvella_secure_socks_requests_duration" and its failures
// are marked downstream. Clients hold no mutable state; a dialer owns the relay threads of its
// TLS connections (joined when it is destroyed). Both are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/proxy/options.h"

namespace tarnix::httpclient {
struct TransportOptions;
}

namespace tarnix::httpclient::proxy {

using base::Error;
using base::Result;

// Dials connections through the proxy. The returned socket is connected to the target
// (through the proxy) and owned by the caller.
class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  virtual Result<int> Dial(const std::string& network, const std::string& address) const = 0;
  virtual Result<int> DialContext(const base::Context& ctx, const std::string& network,
                                  const std::string& address) const = 0;
};
using ContextDialerConstSharedPtr = std::shared_ptr<const ContextDialer>;

class Client {
 public:
  virtual ~Client() = default;
  // Options present, enabled, and with a client configuration.
  virtual bool SecureSocksProxyEnabled() const = 0;
  // Makes a transport made with `options` dial through the proxy (sets its dialer); nothing
  // happens when the proxy is not enabled. Transports that exist already, the shared default
  // one included, have fixed options and are never changed.
  virtual base::Error ConfigureSecureSocksHTTPProxy(TransportOptions& options) const = 0;
  virtual Result<ContextDialerConstSharedPtr> NewSecureSocksProxyContextDialer() const = 0;
};
using ClientConstSharedPtr = std::shared_ptr<const Client>;

ClientConstSharedPtr New(std::optional<Options> opts);

// The client configuration from the OV_SECURE_SOCKS_DATASOURCE_PROXY_* environment
// variables, or none.
std::optional<ClientCfg> ClientCfgFromEnv();

}  // namespace tarnix::httpclient::proxy
