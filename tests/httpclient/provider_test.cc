// The provider: option defaulting, TLS configuration, hook order and the provider's own list.
#include "httpclient/provider.h"

#include <gtest/gtest.h>

#include "httpclient/default_middlewares.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

// Parts left at their empty default count as not given, so a case names just the PEM texts it is
// about.
TLSOptions TLS(std::string ca, std::string cert = "", std::string key = "") {
  TLSOptions t;
  t.ca_certificate = std::move(ca);
  t.client_certificate = std::move(cert);
  t.client_key = std::move(key);
  return t;
}

TEST(TLSConfigTest, PemRules) {
  testing::TestCa ca;
  // Both pairs come from the same CA but have different keys, so the "mismatched pair" case fails
  // on the key and not on the issuer.
  testing::Pem client = ca.Issue("c", {}, true);
  testing::Pem other = ca.Issue("o", {}, true);
  struct Case {
    const char* name;
    TLSOptions tls;
    std::string err;  // "" for success
  } cases[] = {
      {"no certificate in CA text", TLS("not a pem"), "failed to parse TLS CA PEM certificate"},
      {"key where CA expected", TLS(client.key), "failed to parse TLS CA PEM certificate"},
      {"CA ok", TLS(ca.ca().cert), ""},
      {"client pair ok", TLS("", client.cert, client.key), ""},
      {"mismatched pair", TLS("", client.cert, other.key),
       "tls: private key does not match public key"},
      {"certificate without key is ignored", TLS("", client.cert, ""), ""},
  };
  for (const auto& tc : cases) {
    // Adds the name of the case to failure messages, as the checks in the loop share their lines.
    SCOPED_TRACE(tc.name);
    Options opts;
    opts.tls = tc.tls;
    auto cfg = GetTLSConfig(opts);
    if (tc.err.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), tc.err);
    }
  }
  // The table shows that a certificate without a key is no error; this shows that it is also left
  // out of the resulting configuration.
  Options only_cert;
  only_cert.tls = TLS("", client.cert, "");
  EXPECT_TRUE(GetTLSConfig(only_cert)->client_certificate.empty());
  Options v13;
  v13.tls = TLSOptions();
  v13.tls->min_version = v13.tls->max_version = 0x0304;
  EXPECT_EQ(GetTLSConfig(v13)->min_version, 0x0304);
  // Without options no root pool is set, which is distinct from a pool that is empty.
  EXPECT_FALSE(GetTLSConfig(std::nullopt)->root_cas);
  // A bad CA text means no client.
  Options bad;
  // The parse error surfaces when the client is made and not at the first TLS connection.
  bad.tls = TLS("junk");
  EXPECT_FALSE(New(bad).ok());
}

TEST(ProviderTest, PlainTransportWithoutOptions) {
  auto rt = GetTransport();
  ASSERT_TRUE(rt.ok());
  // The cast tells the two forms apart: a bare Transport is returned when no options are given. It
  // must be checked for null before its options are read.
  auto* t = dynamic_cast<Transport*>(rt->get());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->options().force_attempt_http2);
  EXPECT_EQ(t->options().dial_timeout, std::chrono::seconds(30));
  EXPECT_EQ(t->options().response_header_timeout.count(), 0);

  // Options with nothing set still count as given, so the result is a chain whose outermost part
  // isn't a Transport.
  auto configured = GetTransport(Options{});
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(dynamic_cast<Transport*>(configured->get()), nullptr);  // wrapped in the chain
}

TEST(ProviderTest, ProviderListFollowsOptionsListAndHooksRunInOrder) {
  TestServer server([](const ServerRequest&) { return Reply(); });
  auto trace = std::make_shared<std::vector<std::string>>();
  // Makes a named middleware that records its name before it passes the request on, so `trace`
  // shows the order from the outside in.
  auto rec = [trace](std::string name) {
    return NamedMiddlewareFunc(name, [trace, name](const Options&, RoundTripperSharedPtr next) {
      return MakeRoundTripper([trace, name, next](Request& req) {
        trace->push_back(name);
        return next->RoundTrip(req);
      });
    });
  };
  ProviderOptions po;
  TimeoutOptions provider_timeouts = DefaultTimeouts();
  // 7 seconds differs from the default of 30, so the time-out of a client shows which setting was
  // applied.
  provider_timeouts.timeout = std::chrono::seconds(7);
  po.timeout = provider_timeouts;
  po.middlewares = MiddlewareList{rec("provider")};
  auto hooks = std::make_shared<std::vector<std::string>>();
  po.configure_transport = [hooks](const Options&, TransportOptions&) {
    hooks->push_back("provider-transport");
  };
  po.configure_tls_config = [hooks](const Options&, TLSConfig&) {
    hooks->push_back("provider-tls");
  };
  po.configure_client = [hooks](const Options&, Client&) { hooks->push_back("provider-client"); };
  // The list a hook returns is the one that goes on, so a hook that just observes has to return
  // `l` unchanged.
  po.configure_middleware = [hooks](const Options&, MiddlewareList l) {
    hooks->push_back("provider-middleware");
    return l;
  };
  auto provider = NewProvider(po);

  Options opts;
  opts.middlewares = MiddlewareList{rec("custom-params"), rec("force-get")};
  opts.configure_tls_config = [hooks](const Options&, TLSConfig&) { hooks->push_back("tls"); };
  opts.configure_transport = [hooks](const Options&, TransportOptions&) {
    hooks->push_back("transport");
  };
  opts.configure_middleware = [hooks](const Options&, MiddlewareList l) {
    hooks->push_back("middleware");
    return l;
  };
  opts.configure_client = [hooks](const Options&, Client&) { hooks->push_back("client"); };
  auto client = provider->New(opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The provider's time-out is not used for given options.
  EXPECT_EQ((*client)->timeout(), std::chrono::seconds(30));
  // The provider's TLS and transport hooks act on the options the transport is made with, so
  // they run before the client exists.
  EXPECT_EQ(*hooks, (std::vector<std::string>{"tls", "transport", "middleware",
                                              "provider-middleware", "provider-tls",
                                              "provider-transport", "client", "provider-client"}));
  auto resp = (*client)->Get(base::Context(), server.url() + "/");
  ASSERT_TRUE(resp.ok());
  (*resp)->body->Close();
  // The provider's middleware is added behind the two from the options and so sits closest to the
  // transport.
  EXPECT_EQ(*trace, (std::vector<std::string>{"custom-params", "force-get", "provider"}));

  // Without options the provider's time-outs apply.
  auto bare = provider->New();
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->timeout(), std::chrono::seconds(7));
}

TEST(ProviderTest, DefaultProviderUsesDefaultList) {
  auto provider = NewProvider();
  // The list is optional and has to be present before the loop dereferences it.
  ASSERT_TRUE(provider->Opts().middlewares);
  std::vector<std::string> names;
  // An unnamed middleware would appear as "?" and fail the comparison, not be skipped.
  for (const auto& m : *provider->Opts().middlewares) names.push_back(NameOf(*m).value_or("?"));
  // The order matters, outermost first: "contextual-middleware" comes after "BasicAuth" and
  // "UserAgent" and so sees the headers they set. "response-limit" is innermost, so its errors
  // pass outwards through "ErrorSource".
  EXPECT_EQ(names, (std::vector<std::string>{"Tracing", "datasource_metrics", "BasicAuth",
                                             "CustomHeaders", "UserAgent", "contextual-middleware",
                                             "ErrorSource", "response-limit"}));
  EXPECT_EQ(*provider->Opts().timeout, DefaultTimeouts());
}

}  // namespace
}  // namespace tarnix::httpclient
