// Building outgoing HTTP clients: option defaulting, TLS configuration from PEM texts, the
// pooled transport configured from the time-out options, the secure SOCKS dialer, and the
// middleware chain around it. A Provider carries defaults and hooks shared by every client it
// makes. Providers are immutable after creation and safe for concurrent use; so are the
// clients they make.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "httpclient/options.h"
#include "httpclient/transport.h"

namespace tarnix::httpclient {

struct ProviderOptions {
  std::optional<TimeoutOptions> timeout;
  std::optional<TLSOptions> tls;
  std::optional<MiddlewareList> middlewares;
  ConfigureMiddlewareFunc configure_middleware;
  ConfigureClientFunc configure_client;
  ConfigureTransportFunc configure_transport;
  ConfigureTLSConfigFunc configure_tls_config;
};

class Provider {
 public:
  explicit Provider(ProviderOptions opts) : opts_(std::move(opts)) {}

  // A client with these options added to the provider's.
  Result<ClientSharedPtr> New(std::optional<Options> opts = std::nullopt) const;

  const ProviderOptions& Opts() const { return opts_; }

 private:
  ProviderOptions opts_;
};
using ProviderConstSharedPtr = std::shared_ptr<const Provider>;

// A provider; without options, one whose time-outs are DefaultTimeouts. An absent middleware
// list becomes DefaultMiddlewares().
ProviderConstSharedPtr NewProvider(std::optional<ProviderOptions> opts = std::nullopt);

// A client: the transport of GetTransport inside a client whose overall time-out is
// opts.timeouts->timeout.
Result<ClientSharedPtr> New(std::optional<Options> opts = std::nullopt);

// The middleware chain around a new transport; without options the plain NewHTTPTransport().
Result<RoundTripperSharedPtr> GetTransport(std::optional<Options> opts = std::nullopt);

// The TLS configuration of the options (platform defaults when opts.tls is absent). Fails with
// "failed to parse TLS CA PEM certificate" for a CA text without certificates, or with the
// parser's error for a bad client certificate or key.
Result<TLSConfig> GetTLSConfig(std::optional<Options> opts = std::nullopt);

// A transport made with DefaultTransportOptions(): proxy from the environment, 30 s connect
// time-out and keep-alive, HTTP/2 attempted, 100 idle connections, 90 s idle time-out, 10 s
// TLS handshake time-out, 1 s expect-continue time-out.
std::shared_ptr<Transport> NewHTTPTransport();

}  // namespace tarnix::httpclient
