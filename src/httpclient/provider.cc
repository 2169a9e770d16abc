#include "httpclient/provider.h"

#include "httpclient/default_middlewares.h"
#include "httpclient/proxy/secure_socks_proxy.h"
#include "httpclient/tls_util.h"

namespace tarnix::httpclient {

using internal::CertificatesOf;
using internal::CheckKeyPair;

namespace {

Options CreateOptions(std::optional<Options> given) {
  Options opts = given ? std::move(*given) : Options();
  if (!opts.timeouts) opts.timeouts = DefaultTimeouts();
  if (!opts.middlewares) opts.middlewares = DefaultMiddlewares();
  return opts;
}

void ApplyTimeouts(Transport& t, const TimeoutOptions& to) {
  t.dial_timeout = to.dial_timeout;
  t.keep_alive = to.keep_alive;
  t.response_header_timeout = to.timeout;
  t.tls_handshake_timeout = to.tls_handshake_timeout;
  t.expect_continue_timeout = to.expect_continue_timeout;
  t.max_conns_per_host = to.max_conns_per_host;
  t.max_idle_conns = to.max_idle_conns;
  t.max_idle_conns_per_host = to.max_idle_conns_per_host;
  t.idle_conn_timeout = to.idle_conn_timeout;
}

// GetTransport with options; also hands back the transport object itself.
Result<RoundTripperPtr> BuildTransport(Options opts, std::shared_ptr<Transport>* made) {
  opts = CreateOptions(std::move(opts));
  TARNIX_ASSIGN_OR_RETURN(TLSConfig tls, GetTLSConfig(opts));
  if (opts.configure_tls_config) opts.configure_tls_config(opts, tls);
  auto transport = std::make_shared<Transport>();
  transport->tls_client_config = tls;
  transport->proxy = ProxyFromEnvironment;
  ApplyTimeouts(*transport, *opts.timeouts);
  transport->force_attempt_http2 = false;
  if (opts.configure_transport) opts.configure_transport(opts, *transport);
  if (opts.configure_middleware) {
    opts.middlewares = opts.configure_middleware(opts, *opts.middlewares);
  }
  TARNIX_RETURN_IF_ERROR(proxy::New(opts.proxy_options)->ConfigureSecureSocksHTTPProxy(*transport));
  if (made) *made = transport;
  return RoundTripperFromMiddlewares(*opts.middlewares, transport, opts);
}

Result<ClientPtr> NewClient(std::optional<Options> given, std::shared_ptr<Transport>* made) {
  Options opts = CreateOptions(std::move(given));
  std::shared_ptr<Transport> transport;
  TARNIX_ASSIGN_OR_RETURN(RoundTripperPtr rt, BuildTransport(opts, &transport));
  auto client = std::make_shared<Client>(rt, opts.timeouts->timeout);
  client->set_base_transport(transport);
  if (made) *made = transport;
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
    if (count == 0) return errors::New("failed to parse TLS CA PEM certificate");
    cfg.root_cas = pool;
  }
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
  auto t = std::make_shared<Transport>();
  t->proxy = ProxyFromEnvironment;
  t->dial_timeout = std::chrono::seconds(30);
  t->keep_alive = std::chrono::seconds(30);
  t->force_attempt_http2 = true;
  t->max_idle_conns = 100;
  t->idle_conn_timeout = std::chrono::seconds(90);
  t->tls_handshake_timeout = std::chrono::seconds(10);
  t->expect_continue_timeout = std::chrono::seconds(1);
  return t;
}

Result<RoundTripperPtr> GetTransport(std::optional<Options> opts) {
  if (!opts) return RoundTripperPtr(NewHTTPTransport());
  return BuildTransport(std::move(*opts), nullptr);
}

Result<ClientPtr> New(std::optional<Options> opts) { return NewClient(std::move(opts), nullptr); }

ProviderPtr NewProvider(std::optional<ProviderOptions> given) {
  ProviderOptions opts;
  if (given) {
    opts = std::move(*given);
  } else {
    opts.timeout = DefaultTimeouts();
  }
  if (!opts.middlewares) opts.middlewares = DefaultMiddlewares();
  return std::make_shared<const Provider>(std::move(opts));
}

Result<ClientPtr> Provider::New(std::optional<Options> given) const {
  Options opts;
  if (given) {
    opts = std::move(*given);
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
    auto first = opts.configure_middleware;
    auto second = opts_.configure_middleware;
    opts.configure_middleware = [first, second](const Options& o, MiddlewareList list) {
      return second(o, first(o, std::move(list)));
    };
  } else if (!opts.configure_middleware) {
    opts.configure_middleware = opts_.configure_middleware;
  }
  auto recorded = std::make_shared<Transport*>(nullptr);
  auto own = opts.configure_transport;
  opts.configure_transport = [own, recorded](const Options& o, Transport& t) {
    if (own) own(o, t);
    *recorded = &t;
  };
  std::shared_ptr<Transport> transport;
  TARNIX_ASSIGN_OR_RETURN(ClientPtr client, NewClient(opts, &transport));
  if (*recorded && transport) {
    if (opts_.configure_tls_config) {
      if (!transport->tls_client_config) transport->tls_client_config = TLSConfig();
      opts_.configure_tls_config(opts, *transport->tls_client_config);
    }
    if (opts_.configure_transport) opts_.configure_transport(opts, *transport);
  }
  if (opts_.configure_client) opts_.configure_client(opts, *client);
  return client;
}

}  // namespace tarnix::httpclient
