/*
 * Turns an options record into a working HTTP client: missing values are defaulted, TLS settings
 * derived, one transport built and the middleware chain wrapped around it. BuildTransport is the
 * core, reached both with and without a client around the result. Hooks run in a fixed order: TLS,
 * transport, middleware, then the proxy dialer, the provider's finishing step and last the client
 * hooks. A Provider merges its own settings into the options and then takes the same path. The
 * first error ends the build.
 */
#include "httpclient/provider.h"

#include "httpclient/default_middlewares.h"
#include "httpclient/proxy/secure_socks_proxy.h"
#include "httpclient/tls_util.h"

namespace tarnix::httpclient {

using internal::CertificatesOf;
using internal::CheckKeyPair;

namespace {

// Fills only what is absent, so repeated calls along one build change nothing more. A present but
// empty middleware list stays empty.
Options CreateOptions(std::optional<Options> given) {
  Options opts = given ? std::move(*given) : Options();
  if (!opts.timeouts) opts.timeouts = DefaultTimeouts();
  if (!opts.middlewares) opts.middlewares = DefaultMiddlewares();
  return opts;
}

void ApplyTimeouts(TransportOptions& t, const TimeoutOptions& to) {
  t.dial_timeout = to.dial_timeout;
  t.keep_alive = to.keep_alive;
  // The overall time-out also limits the wait for response headers.
  t.response_header_timeout = to.timeout;
  t.tls_handshake_timeout = to.tls_handshake_timeout;
  t.expect_continue_timeout = to.expect_continue_timeout;
  t.max_conns_per_host = to.max_conns_per_host;
  t.max_idle_conns = to.max_idle_conns;
  t.max_idle_conns_per_host = to.max_idle_conns_per_host;
  t.idle_conn_timeout = to.idle_conn_timeout;
}

// Runs last on the transport options, just before the transport is made (a provider's hooks).
using FinishTransportFunc = std::function<void(TransportOptions&)>;

// GetTransport with options; also hands back the transport object itself.
Result<RoundTripperSharedPtr> BuildTransport(Options opts, const FinishTransportFunc& finish,
                                             std::shared_ptr<Transport>* made) {
  opts = CreateOptions(std::move(opts));
  TARNIX_ASSIGN_OR_RETURN(TLSConfig tls, GetTLSConfig(opts));
  // Must run before the configuration is copied into the transport options below, or the hook's
  // changes would be lost.
  if (opts.configure_tls_config) opts.configure_tls_config(opts, tls);
  TransportOptions topts;
  topts.tls_client_config = tls;
  topts.proxy = ProxyFromEnvironment;
  ApplyTimeouts(topts, *opts.timeouts);
  // Set before the transport hook, which can therefore turn it on.
  topts.force_attempt_http2 = false;
  if (opts.configure_transport) opts.configure_transport(opts, topts);
  if (opts.configure_middleware) {
    // The returned list replaces the old one for both the chain and the duplicate-name check.
    opts.middlewares = opts.configure_middleware(opts, *opts.middlewares);
  }
  // Runs after the transport hook, so an enabled proxy replaces a dial_context set there. Without
  // an enabled proxy the options stay as they are.
  TARNIX_RETURN_IF_ERROR(proxy::New(opts.proxy_options)->ConfigureSecureSocksHTTPProxy(topts));
  if (finish) finish(topts);
  auto transport = std::make_shared<Transport>(std::move(topts));
  // Hands out the bare transport, which the returned chain hides behind its wrappers.
  if (made) *made = transport;
  return RoundTripperFromMiddlewares(*opts.middlewares, transport, opts);
}

Result<ClientSharedPtr> NewClient(std::optional<Options> given, const FinishTransportFunc& finish) {
  Options opts = CreateOptions(std::move(given));
  std::shared_ptr<Transport> transport;
  // BuildTransport gets a copy, so the client hook below sees the middleware list as it was before
  // the middleware hook.
  TARNIX_ASSIGN_OR_RETURN(RoundTripperSharedPtr rt, BuildTransport(opts, finish, &transport));
  auto client = std::make_shared<Client>(rt, opts.timeouts->timeout);
  client->set_base_transport(transport);
  if (opts.configure_client) opts.configure_client(opts, *client);
  return client;
}

}  // namespace

Result<TLSConfig> GetTLSConfig(std::optional<Options> given) {
  Options opts = CreateOptions(std::move(given));
  TLSConfig cfg;
  if (!opts.tls) return cfg;
  const TLSOptions& t = *opts.tls;
  cfg.insecure_skip_verify = t.insecure_skip_verify;
  cfg.server_name = t.server_name;
  if (!t.ca_certificate.empty()) {
    int count = 0;
    std::string pool = CertificatesOf(t.ca_certificate, &count);
    // A CA text that yields no certificate is an error, rather than a silent return to the system
    // roots.
    if (count == 0) return errors::New("failed to parse TLS CA PEM certificate");
    cfg.root_cas = pool;
  }
  // Half a pair is not used: a certificate without a key, or the reverse, gives no client
  // certificate.
  if (!t.client_certificate.empty() && !t.client_key.empty()) {
    TARNIX_RETURN_IF_ERROR(CheckKeyPair(t.client_certificate, t.client_key));
    cfg.client_certificate = t.client_certificate;
    cfg.client_key = t.client_key;
  }
  if (t.min_version != 0) cfg.min_version = t.min_version;
  if (t.max_version != 0) cfg.max_version = t.max_version;
  return cfg;
}

std::shared_ptr<Transport> NewHTTPTransport() {
  return std::make_shared<Transport>(DefaultTransportOptions());
}

Result<RoundTripperSharedPtr> GetTransport(std::optional<Options> opts) {
  // Absent options skip defaulting and middlewares altogether, whereas an empty Options record
  // gets both.
  if (!opts) return RoundTripperSharedPtr(NewHTTPTransport());
  return BuildTransport(std::move(*opts), nullptr, nullptr);
}

Result<ClientSharedPtr> New(std::optional<Options> opts) {
  return NewClient(std::move(opts), nullptr);
}

ProviderConstSharedPtr NewProvider(std::optional<ProviderOptions> given) {
  ProviderOptions opts;
  if (given) {
    opts = std::move(*given);
  } else {
    opts.timeout = DefaultTimeouts();
  }
  if (!opts.middlewares) opts.middlewares = DefaultMiddlewares();
  return std::make_shared<const Provider>(std::move(opts));
}

Result<ClientSharedPtr> Provider::New(std::optional<Options> given) const {
  Options opts;
  if (given) {
    opts = std::move(*given);
    // The caller's middlewares come first and so end up outermost: [A] with a provider's [P, Q]
    // gives [A, P, Q]. Provider time-outs and TLS apply only in the other branch, when no options
    // are given.
    MiddlewareList list = opts.middlewares.value_or(MiddlewareList());
    if (opts_.middlewares)
      list.insert(list.end(), opts_.middlewares->begin(), opts_.middlewares->end());
    opts.middlewares = std::move(list);
  } else {
    opts.timeouts = opts_.timeout;
    opts.tls = opts_.tls;
    opts.middlewares = opts_.middlewares;
  }
  if (opts.configure_middleware && opts_.configure_middleware) {
    // Both hooks are copied out first, because the field they come from is about to be overwritten
    // by the combination. The provider's hook receives the list the caller's hook returned.
    auto first = opts.configure_middleware;
    auto second = opts_.configure_middleware;
    opts.configure_middleware = [first, second](const Options& o, MiddlewareList list) {
      return second(o, first(o, std::move(list)));
    };
  } else if (!opts.configure_middleware) {
    opts.configure_middleware = opts_.configure_middleware;
  }
  // The provider's TLS and transport hooks run after the options' own hooks and the proxy
  // set-up, on the options the transport is then made with.
  FinishTransportFunc finish;
  if (opts_.configure_tls_config || opts_.configure_transport) {
    // Capturing this is sound because finish is used only during the NewClient call below.
    finish = [this, opts](TransportOptions& t) {
      if (opts_.configure_tls_config) {
        // The caller's transport hook may have cleared the TLS configuration, so one is made for
        // the provider's hook to modify.
        if (!t.tls_client_config) t.tls_client_config = TLSConfig();
        opts_.configure_tls_config(opts, *t.tls_client_config);
      }
      if (opts_.configure_transport) opts_.configure_transport(opts, t);
    };
  }
  TARNIX_ASSIGN_OR_RETURN(ClientSharedPtr client, NewClient(opts, finish));
  // Follows the options' own client hook, which NewClient has already run.
  if (opts_.configure_client) opts_.configure_client(opts, *client);
  return client;
}

}  // namespace tarnix::httpclient
