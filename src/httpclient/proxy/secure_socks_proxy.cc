/*
 * Opens connections to targets through a SOCKS5 proxy, over TLS unless plain TCP is allowed, and
 * installs that dialer in an HTTP transport's options. ClientImpl completes the options and builds
 * the TLS context once; SocksDialer then does the TCP connect, TLS handshake and SOCKS exchange
 * for each connection. InstrumentedDialer surrounds it with timing, an outcome code and logging.
 * Configuration comes from the options or, when a dialer is requested without it, from environment
 * variables. Dialers keep no per-call state, so one can serve many dials.
 */
#include "httpclient/proxy/secure_socks_proxy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/net_error.h"
#include "config/error_source.h"
#include "httpclient/proxy/socks5.h"
#include "httpclient/proxy/tls_relay.h"
#include "httpclient/tls_util.h"
#include "httpclient/transport_options.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "re2/re2.h"

namespace tarnix::httpclient::proxy {

namespace {

// Built once on first use. The label order code, datasource, datasource_type must match the
// positional values passed in DialContext.
const std::shared_ptr<metrics::HistogramVec>& DialDuration() {
  static const std::shared_ptr<metrics::HistogramVec> h = [] {
    metrics::HistogramOpts o;
    o.ns = "orvella";
    o.name = "secure_socks_requests_duration";
    o.help = "Duration of requests to the secure socks proxy";
    return metrics::DefaultRegisterer().GetOrRegister(
        metrics::NewHistogramVec(o, {"code", "datasource", "datasource_type"}));
  }();
  return h;
}
const bool kRegistered = (DialDuration(), true);

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed stream open need not set errno, so ENOENT is reported when it is 0.
    return Error::Make<base::PathError>("open", path, base::ErrnoErr(errno ? errno : ENOENT));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxSharedPtr = std::shared_ptr<SSL_CTX>;

// Adds every certificate of `pem` to the store; the number added.
int AddCerts(X509_STORE* store, const std::string& pem) {
  // The BIO reads the string's memory without copying it, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  // Reading stops at the first null result, which means either the end of the text or a block that
  // does not parse. Certificates added before that point stay in the store.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store takes its own reference, so ours is dropped whether or not adding succeeded.
    X509_free(cert);
  }
  // The read that ended the loop leaves an entry in the thread's OpenSSL error queue, where a
  // later TLS call could mistake it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

// Installs the certificate chain and key in the context. The pair is checked first because the
// calls after it do not look at their results.
Error UseKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  TARNIX_RETURN_IF_ERROR(internal::CheckKeyPair(cert_pem, key_pem));
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // The first certificate of the text is taken as the client's own and the rest as its chain, so
  // the PEM order matters.
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
  }
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own reference to the key, as it does for the leaf certificate above;
  // extra chain certificates differ, being handed over.
  EVP_PKEY_free(key);
  ERR_clear_error();
  return Error();
}

// The TLS client context for the proxy: one client certificate, the given roots only, TLS 1.3.
Result<SslCtxSharedPtr> NewTLSContext(const ClientCfg& cfg) {
  SslCtxSharedPtr ctx(SSL_CTX_new(TLS_client_method()), SslCtxDeleter());
  if (!ctx) return errors::New("tls: cannot create a TLS context");
  X509_STORE* store = X509_STORE_new();
  // The context owns the store from here on, so the early returns below need not free it.
  SSL_CTX_set_cert_store(ctx.get(), store);
  // Inline PEM texts win over file paths, and the choice covers the whole set: with inline roots
  // the client certificate and key must be inline too, otherwise all of them are read from files.
  if (!cfg.root_cas_vals.empty()) {
    for (const std::string& pem : cfg.root_cas_vals) {
      // Checked before parsing so that, for instance, a key given in place of a CA is told apart
      // from a certificate that cannot be added.
      if (internal::FirstPemBlockType(pem) != "CERTIFICATE")
        return errors::New("root ca is invalid");
      if (AddCerts(store, pem) == 0) return errors::New("failed to append CA certificate to pool");
    }
    TARNIX_RETURN_IF_ERROR(UseKeyPair(ctx.get(), cfg.client_cert_val, cfg.client_key_val));
  } else if (!cfg.root_cas.empty()) {
    for (const std::string& path : cfg.root_cas) {
      TARNIX_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
      if (internal::FirstPemBlockType(pem) != "CERTIFICATE")
        return errors::New("root ca is invalid");
      if (AddCerts(store, pem) == 0) {
        return errors::Errorf("failed to append CA certificate %s", path);
      }
    }
    TARNIX_ASSIGN_OR_RETURN(std::string cert, ReadFile(cfg.client_cert));
    TARNIX_ASSIGN_OR_RETURN(std::string key, ReadFile(cfg.client_key));
    TARNIX_RETURN_IF_ERROR(UseKeyPair(ctx.get(), cert, key));
  } else {
    return errors::New("one or more root ca are required");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // OpenSSL clients do not verify the server by default; this makes the handshake fail when the
  // proxy's certificate does not chain to the roots loaded above.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Strips the port: "proxy:1080" gives "proxy" and "[a::b]:1080" gives "a::b" without brackets. An
// address without a colon is returned whole, as rfind then yields npos.
std::string HostOf(const std::string& address) {
  if (!address.empty() && address[0] == '[') return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

// Dials the target through the SOCKS5 proxy.
class SocksDialer {
 public:
  // The relay test reads the member tls_, since the parameter has been moved from by then. This
  // depends on tls_ being declared before relays_.
  SocksDialer(Options opts, SslCtxSharedPtr tls)
      : opts_(std::move(opts)),
        tls_(std::move(tls)),
        relays_(tls_ ? std::make_unique<TLSRelayGroup>() : nullptr) {}

  // Needs client_cfg and timeouts to be set, which NewSecureSocksProxyContextDialer sees to. On
  // success the caller receives a connected descriptor.
  Result<int> Dial(const base::Context& ctx, const std::string& network,
                   const std::string& address) const {
    const ClientCfg& cfg = *opts_.client_cfg;
    const TimeoutOptions& to = *opts_.timeouts;
    // One deadline covers all steps together: with 30 s, a TCP connect that takes 10 s leaves 20 s
    // for TLS and SOCKS. A zero or negative time-out means no limit.
    auto deadline = to.timeout.count() > 0 ? Clock::now() + to.timeout : Clock::time_point::max();
    // Every failure leaves as a NetOpError, the type InstrumentedDialer looks for before it
    // derives a code from the message.
    auto wrap = [&](Error err) {
      return Error::Make<base::NetOpError>("socks connect", network, address, err);
    };
    auto fd = DialTcp(ctx, cfg.proxy_address, deadline, to.keep_alive);
    if (!fd.ok()) return wrap(fd.error());
    SSL* ssl = nullptr;
    if (tls_) {
      // Without a configured server name, the proxy's own host name is used for the handshake.
      std::string name = cfg.server_name.empty() ? HostOf(cfg.proxy_address) : cfg.server_name;
      auto handshake = TLSHandshake(ctx, tls_.get(), *fd, name, deadline);
      // No stream holds the descriptor yet, so it has to be closed here.
      if (!handshake.ok()) {
        ::close(*fd);
        return wrap(handshake.error());
      }
      ssl = *handshake;
    }
    Stream stream(*fd, ssl, deadline, ctx);
    std::optional<SocksAuth> auth;
    if (opts_.auth) auth = SocksAuth{opts_.auth->username, opts_.auth->password};
    if (Error err = Socks5Connect(stream, address, auth); !err.ok()) {
      // When the context has ended, the I/O failure is only a consequence, so the context's error
      // is reported as the cause.
      if (Error cerr = ctx.Err(); !cerr.ok()) return wrap(cerr);
      return wrap(err);
    }
    // Without TLS the socket itself can be handed out, since the SOCKS exchange is finished and
    // target data follows on it.
    if (!tls_) return stream.ReleaseFd();
    SSL* s = stream.ReleaseSsl();
    int raw = stream.ReleaseFd();
    // The relay group takes over the TLS connection, also when it fails.
    auto local = relays_->Relay(raw, s);
    if (!local.ok()) return wrap(local.error());
    // A bare descriptor cannot carry TLS state, so the caller gets the relay's descriptor instead
    // of the proxy socket.
    return *local;
  }

 private:
  Options opts_;
  SslCtxSharedPtr tls_;
  // The relays of this dialer's TLS connections; present when tls_ is.
  std::unique_ptr<TLSRelayGroup> relays_;
};

// The code label of a dial failure.
std::string CodeOf(const std::string& msg) {
  static const std::pair<const char*, const char*> kContains[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  for (const auto& [text, code] : kContains) {
    if (msg.find(text) != std::string::npos) return code;
  }
  // Matches only the end of the message, so a phrase in the middle does not count.
  auto ends = [&](std::string_view s) {
    return msg.size() >= s.size() && msg.compare(msg.size() - s.size(), s.size(), s) == 0;
  };
  if (ends("EOF")) return "eof_error";
  if (ends("i/o timeout")) return "io_timeout_error";
  if (ends("context canceled") || ends("operation was canceled")) return "context_canceled_error";
  // Reply codes outside the table keep their number: "unknown code: 9" gives "9".
  static const re2::RE2 kUnknown("unknown code: (\\d+)");
  std::string digits;
  if (re2::RE2::PartialMatch(msg, kUnknown, &digits)) return digits;
  return "socks_unknown_error";
}

// Wraps a SocksDialer so that each attempted dial yields one duration sample, labelled with its
// outcome.
class InstrumentedDialer : public ContextDialer {
 public:
  InstrumentedDialer(std::shared_ptr<SocksDialer> dialer, std::string ds_name, std::string ds_type)
      : dialer_(std::move(dialer)), ds_name_(std::move(ds_name)), ds_type_(std::move(ds_type)) {}

  Result<int> Dial(const std::string& network, const std::string& address) const override {
    // The background context is never cancelled, so only the configured time-out can end this dial
    // early.
    return DialContext(base::Context::Background(), network, address);
  }

  Result<int> DialContext(const base::Context& ctx, const std::string& network,
                          const std::string& address) const override {
    (void)kRegistered;
    // Nothing has been dialled yet, so the context's error is returned without a sample and
    // without the downstream mark.
    if (ctx.Done()) {
      log::DefaultLogger()->Debug(
          "context cancelled or deadline exceeded, returning context error");
      return ctx.Err();
    }
    auto start = Clock::now();
    auto conn = dialer_->Dial(ctx, network, address);
    // Stays "0" for success, a value the SOCKS failure table does not use.
    std::string code = "0";
    if (!conn.ok()) {
      const Error& err = conn.error();
      if (errors::As<base::NetOpError>(err)) {
        code = CodeOf(err.Message());
        log::DefaultLogger()->Error("received opErr from dialer", "network", network, "addr",
                                    address, "opErr", err, "code", code);
      } else {
        code = "dial_error";
        log::DefaultLogger()->Error("received err from dialer", "network", network, "addr", address,
                                    "err", err);
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    DialDuration()->WithLabelValues(code, ds_name_, ds_type_)->Observe(secs);
    // Marked only after logging and classification, which therefore work on the original error.
    if (!conn.ok()) return config::DownstreamError(conn.error());
    return conn;
  }

 private:
  std::shared_ptr<SocksDialer> dialer_;
  std::string ds_name_;
  std::string ds_type_;
};

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::optional<Options> opts) : opts_(std::move(opts)) {}

  bool SecureSocksProxyEnabled() const override {
    // The environment is not consulted here, so enabled options without a client_cfg count as off.
    return opts_ && opts_->enabled && opts_->client_cfg.has_value();
  }

  base::Error ConfigureSecureSocksHTTPProxy(TransportOptions& options) const override {
    // Being off is not an error: the options stay untouched, so callers can invoke this
    // unconditionally.
    if (!SecureSocksProxyEnabled()) return Error();
    TARNIX_ASSIGN_OR_RETURN(ContextDialerConstSharedPtr dialer, NewSecureSocksProxyContextDialer());
    if (!dialer) return errors::New("unable to cast socks proxy dialer to context proxy dialer");
    // The lambda's copy of the pointer keeps the dialer alive for as long as the transport options
    // or a transport hold the function.
    options.dial_context = [dialer](const base::Context& ctx, const std::string& network,
                                    const std::string& address) {
      return dialer->DialContext(ctx, network, address);
    };
    return Error();
  }

  Result<ContextDialerConstSharedPtr> NewSecureSocksProxyContextDialer() const override {
    if (!opts_ || !opts_->enabled) return errors::New("proxy not enabled");
    // Defaults are filled into a copy, leaving the stored options as given.
    Options opts = *opts_;
    if (!opts.timeouts) opts.timeouts = TimeoutOptions{kDefaultTimeout, kDefaultKeepAlive};
    if (!opts.client_cfg) opts.client_cfg = ClientCfgFromEnv();
    if (!opts.client_cfg) return errors::New("proxy not enabled");
    SslCtxSharedPtr tls;
    // A null TLS context is how SocksDialer is told to speak plain TCP. Otherwise the context is
    // made here once, so certificate files are read now and not on each dial.
    if (!opts.client_cfg->allow_insecure) {
      auto made = NewTLSContext(*opts.client_cfg);
      if (!made.ok()) return errors::Errorf("instantiating tls dialer: %w", made.error());
      tls = *made;
    }
    auto socks = std::make_shared<SocksDialer>(opts, tls);
    return ContextDialerConstSharedPtr(
        std::make_shared<InstrumentedDialer>(socks, opts.datasource_name, opts.datasource_type));
  }

 private:
  std::optional<Options> opts_;
};

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v;
}

}  // namespace

ClientConstSharedPtr New(std::optional<Options> opts) {
  return std::make_shared<ClientImpl>(std::move(opts));
}

std::optional<ClientCfg> ClientCfgFromEnv() {
  if (const char* enabled = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")) {
    auto b = config::ParseBoolText(enabled);
    // Only a false or unreadable value switches the proxy off; an unset variable does not, and the
    // address then decides.
    if (!b || !*b) return std::nullopt;
  }
  const char* address = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  if (!address) return std::nullopt;
  ClientCfg cfg;
  cfg.proxy_address = address;
  if (const char* insecure = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE")) {
    auto b = config::ParseBoolText(insecure);
    // Plain TCP needs no certificates, so the remaining variables are not looked at. A value that
    // does not parse is treated like false and TLS stays required.
    if (b && *b) {
      cfg.allow_insecure = true;
      return cfg;
    }
  }
  const char* cert = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT");
  const char* key = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY");
  const char* roots = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT");
  const char* name = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  // TLS needs all four variables to be set, though an empty server name passes and later falls
  // back to the proxy's host.
  if (!cert || !key || !roots || !name) return std::nullopt;
  auto cert_pem = ReadFile(cert);
  auto key_pem = ReadFile(key);
  if (!cert_pem.ok() || !key_pem.ok()) return std::nullopt;
  // File contents go into the inline fields, so NewTLSContext takes its first branch and opens no
  // files.
  cfg.client_cert_val = *cert_pem;
  cfg.client_key_val = *key_pem;
  std::string list = roots;
  size_t start = 0;
  // Splits the paths at single spaces. "a.pem b.pem" has length 11: the first pass reads up to 5
  // and sets start to 6, the second reads up to 11 and sets start to 12, ending the loop. An empty
  // list or a doubled space yields an empty path, which cannot be opened, so there is no
  // configuration.
  while (start <= list.size()) {
    size_t sp = list.find(' ', start);
    if (sp == std::string::npos) sp = list.size();
    auto pem = ReadFile(list.substr(start, sp - start));
    if (!pem.ok()) return std::nullopt;
    cfg.root_cas_vals.push_back(*pem);
    start = sp + 1;
  }
  cfg.server_name = name;
  return cfg;
}

}  // namespace tarnix::httpclient::proxy
