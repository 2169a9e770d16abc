// Secrets never leave the shipped plugin except towards the server they are meant for: canary
// values in every secret setting (basic-auth passwords, TLS client key and CA, configured
// header values, SigV4 keys and session token, secure SOCKS proxy credentials, the web-identity
// token file) are used on successful and failing calls, and then looked for in every place the
// plugin's output can be read: its log at the host's (debug) level, the errors and results
// of every call, the spans it exports and the metrics it reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "aws/fake_aws.h"
#include "base/base64.h"
#include "common/skip_or_fail.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"
#include "integration/fault_server.h"
#include "integration/plugin_harness.h"
#include "tracing/test_collector.h"

namespace tarnix::testing {
namespace {

using std::chrono::seconds;

// One place where the plugin's output can be read, with all of its text.
struct GrepPlace {
  std::string name;
  std::string text;
};

// What a run of the plugin left behind, for the places below.
struct SecretRun {
  std::string log;                   // the plugin's standard error, whole
  std::vector<std::string> answers;  // errors, messages and details of every call
  std::string metrics;               // the CollectMetrics text
  std::string spans;                 // every exported span, as text
};

// Every place where the plugin's output can be read. A new kind of output (HAR records of a
// call, for example) is one more entry here, and every canary is looked for in it.
std::vector<GrepPlace> PlacesToGrep(const SecretRun& run) {
  std::vector<GrepPlace> places;
  places.push_back({"log lines", run.log});
  std::string answers;
  for (const std::string& a : run.answers) answers += a + "\n";
  places.push_back({"errors and results of the calls", answers});
  places.push_back({"metric labels (CollectMetrics)", run.metrics});
  places.push_back({"span attributes, events and status", run.spans});
  return places;
}

// A PEM block of `type` whose body is `canary` (not valid: it makes the plugin fail on it).
std::string CanaryPem(const std::string& type, const std::string& canary) {
  return "-----BEGIN " + type + "-----\n" + canary + "\n-----END " + type + "-----\n";
}

// The base64 body lines of a PEM text (the secret part of a real key).
std::vector<std::string> PemBodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (line.size() >= 32 && line.rfind("-----", 0) != 0) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

TEST(SecretsTest, CanariesAppearInNoLogErrorSpanOrMetric) {
  if (::access(ShippedPluginPath().c_str(), X_OK) != 0) {
    TARNIX_SKIP_OR_FAIL("not built: " << ShippedPluginPath());
  }
  // The canaries, and the forms they may take on the way out.
  const std::map<std::string, std::string> canary = {
      {"basicAuthPassword", "CanaryBasicPw7c1e"},
      {"password", "CanaryUserPw52a9"},
      {"topBasicAuthPassword", "CanaryTopBasicPw0d4"},
      {"tlsClientKey", "CanaryTlsKey9f3b"},
      {"tlsCACert", "CanaryTlsCa6d21"},
      {"httpHeaderValue1", "CanaryHeaderVal3e8f"},
      {"httpHeaderValue2", "CanaryBearer44b0"},
      {"sigV4AccessKey", "AKIACANARY5A7E"},
      {"sigV4SecretKey", "CanarySigV4Secret81c"},
      {"sigV4SessionToken", "CanarySessionToken2f6"},
      {"secureSocksProxyPassword", "CanarySocksPw93d7"},
      {"proxyClientKey", "CanaryProxyKey1b5c"},
      {"webIdentityToken", "CanaryWebIdentity60ae"},
  };
  std::vector<std::pair<std::string, std::string>> needles;  // (what, text)
  for (const auto& [what, value] : canary) needles.push_back({what, value});
  needles.push_back(
      {"basic auth header", base::Base64StdEncode("alice:" + canary.at("basicAuthPassword"))});
  needles.push_back(
      {"top basic auth header", base::Base64StdEncode("bob:" + canary.at("topBasicAuthPassword"))});
  needles.push_back(
      {"user basic auth header", base::Base64StdEncode("carol:" + canary.at("password"))});

  // Peers: the upstream (plain, and TLS asking for a client certificate), a fake STS, a
  // collector for the spans.
  auto upstream_handler = [](const ServerRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = CannedReply(r.path);
    return reply;
  };
  TestServer upstream(upstream_handler);
  TestCa ca("Secrets Test CA");
  Pem server_pem = ca.Issue("127.0.0.1", {"IP:127.0.0.1"}, false);
  Pem client_pem = ca.Issue("tarnix", {}, true);
  ServerTLS tls{server_pem.cert, server_pem.key, ca.ca().cert};
  TestServer tls_upstream(upstream_handler, &tls);
  for (const std::string& line : PemBodyLines(client_pem.key)) {
    needles.push_back({"real TLS client key", line});
  }
  aws::testing::FakeAWS sts;
  tracing::testing::TestCollector collector;
  const std::string token_file = WriteTempFile("token", canary.at("webIdentityToken"));
  const std::string empty_file = WriteTempFile("empty", "");

  auto started = PluginClient::Start({
      {"OV_INSTANCE_OTLP_ADDRESS", collector.address()},
      {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
      {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
      {"AWS_ROLE_SESSION_NAME", "tarnix-secrets"},
      {"AWS_ENDPOINT_URL_STS", sts.url()},
      {"AWS_REGION", "eu-west-1"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_CONFIG_FILE", empty_file},
      {"AWS_SHARED_CREDENTIALS_FILE", empty_file},
  });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  PluginClient& plugin = **started;

  struct DataSource {
    std::string name;
    std::string url;
    std::string json;
    std::map<std::string, std::string> secure;
    std::map<std::string, std::string> config;
    bool top_basic_auth = false, top_user = false;

    DataSource(std::string n, std::string u, std::string j,
               std::map<std::string, std::string> s = {}, std::map<std::string, std::string> c = {},
               bool top_basic = false, bool top_u = false)
        : name(std::move(n)),
          url(std::move(u)),
          json(std::move(j)),
          secure(std::move(s)),
          config(std::move(c)),
          top_basic_auth(top_basic),
          top_user(top_u) {}
  };
  const std::string secure_proxy_json =
      R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"proxy-user"})";
  FaultServer closed(Fault::kReset);  // an upstream that resets every connection
  // A proxy address where nothing listens (connections are refused).
  std::string refused_port;
  {
    FaultServer gone(Fault::kNone);
    refused_port = std::to_string(gone.port());
  }
  const std::map<std::string, std::string> proxy_insecure = {
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:" + refused_port},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"}};
  const std::map<std::string, std::string> proxy_tls = {
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
       "127.0.0.1:" + std::to_string(closed.port())},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", client_pem.cert},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL",
       CanaryPem("PRIVATE KEY", canary.at("proxyClientKey"))},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", ca.ca().cert},
      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "localhost"}};
  const std::vector<DataSource> sources = {
      {"basic auth and headers",
       upstream.url(),
       R"({"basicAuth":true,"basicAuthUser":"alice","httpHeaderName1":"X-Canary",)"
       R"("httpHeaderName2":"Authorization"})",
       {{"basicAuthPassword", canary.at("basicAuthPassword")},
        {"httpHeaderValue1", canary.at("httpHeaderValue1")},
        {"httpHeaderValue2", "Bearer " + canary.at("httpHeaderValue2")}}},
      {"top-level basic auth",
       upstream.url(),
       "{}",
       {{"basicAuthPassword", canary.at("topBasicAuthPassword")}},
       {},
       true},
      {"top-level user",
       upstream.url(),
       "{}",
       {{"password", canary.at("password")}},
       {},
       false,
       true},
      {"basic auth on a failing server",
       "http://127.0.0.1:" + std::to_string(closed.port()),
       R"({"basicAuth":true,"basicAuthUser":"alice","httpHeaderName1":"X-Canary"})",
       {{"basicAuthPassword", canary.at("basicAuthPassword")},
        {"httpHeaderValue1", canary.at("httpHeaderValue1")}}},
      {"TLS client certificate",
       tls_upstream.url(),
       R"({"tlsAuth":true,"tlsAuthWithCACert":true,"serverName":"127.0.0.1"})",
       {{"tlsCACert", ca.ca().cert},
        {"tlsClientCert", client_pem.cert},
        {"tlsClientKey", client_pem.key}}},
      {"TLS with broken PEM texts",
       tls_upstream.url(),
       R"({"tlsAuth":true,"tlsAuthWithCACert":true})",
       {{"tlsCACert", CanaryPem("CERTIFICATE", canary.at("tlsCACert"))},
        {"tlsClientCert", client_pem.cert},
        {"tlsClientKey", CanaryPem("PRIVATE KEY", canary.at("tlsClientKey"))}}},
      {"SigV4 keys",
       upstream.url(),
       R"({"sigV4Auth":true,"sigV4AuthType":"keys","sigV4Region":"eu-west-1"})",
       {{"sigV4AccessKey", canary.at("sigV4AccessKey")},
        {"sigV4SecretKey", canary.at("sigV4SecretKey")},
        {"sigV4SessionToken", canary.at("sigV4SessionToken")}}},
      {"SigV4 keys on a failing server",
       "http://127.0.0.1:" + std::to_string(closed.port()),
       R"({"sigV4Auth":true,"sigV4AuthType":"keys","sigV4Region":"eu-west-1"})",
       {{"sigV4AccessKey", canary.at("sigV4AccessKey")},
        {"sigV4SecretKey", canary.at("sigV4SecretKey")},
        {"sigV4SessionToken", canary.at("sigV4SessionToken")}}},
      {"SigV4 web identity", upstream.url(),
       R"({"sigV4Auth":true,"sigV4AuthType":"default","sigV4Region":"eu-west-1"})"},
      {"secure SOCKS proxy, insecure",
       upstream.url(),
       secure_proxy_json,
       {{"secureSocksProxyPassword", canary.at("secureSocksProxyPassword")}},
       proxy_insecure},
      {"secure SOCKS proxy, TLS",
       upstream.url(),
       secure_proxy_json,
       {{"secureSocksProxyPassword", canary.at("secureSocksProxyPassword")}},
       proxy_tls},
  };

  SecretRun run;
  int64_t id = 800;
  for (const DataSource& ds : sources) {
    SCOPED_TRACE(ds.name);
    auto pc = DataSourceContext(ds.url, ds.json, ++id, ds.secure, ds.config);
    auto* settings = pc.mutable_datasourceinstancesettings();
    if (ds.top_basic_auth) {
      settings->set_basicauthenabled(true);
      settings->set_basicauthuser("bob");
    }
    if (ds.top_user) settings->set_user("carol");
    pluginv2::QueryDataResponse res;
    grpc::Status st = plugin.QueryData(
        QueryRequest(pc,
                     {RangeQuery("A", "up"), HostQuery("B", R"({"expr":"up","instant":true,)"
                                                            R"("exemplar":true,"refId":"B"})")}),
        &res, seconds(20));
    run.answers.push_back(st.error_message());
    for (const auto& [ref, r] : res.responses()) run.answers.push_back(r.error() + r.jsonmeta());
    std::vector<pluginv2::CallResourceResponse> replies;
    st = plugin.CallResource(ResourceRequest(pc, "api/v1/labels"), &replies, seconds(20));
    run.answers.push_back(st.error_message());
    for (const auto& r : replies) run.answers.push_back(r.body());
    pluginv2::CheckHealthResponse health;
    st = plugin.CheckHealth(HealthRequest(pc), &health, seconds(20));
    run.answers.push_back(st.error_message() + health.message() + health.jsondetails());
    std::printf("%-32s %.100s\n", ds.name.c_str(), run.answers[run.answers.size() - 1].c_str());
  }
  // The secrets were used: they reached the servers they are meant for.
  bool header_sent = false;
  for (const ServerRequest& r : upstream.recorded()) {
    header_sent |= r.Header("X-Canary") == canary.at("httpHeaderValue1");
  }
  EXPECT_TRUE(header_sent);
  EXPECT_GT(sts.web_identity_calls.load(), 0);
  EXPECT_GT(tls_upstream.requests(), 0);

  ASSERT_TRUE(plugin.CollectMetrics(&run.metrics, seconds(10)).ok());
  // Shutdown flushes the spans; then the log is complete.
  base::Error err = plugin.process().Shutdown(seconds(20));
  EXPECT_TRUE(err.ok()) << err.Message();
  auto spans = collector.WaitForSpans(1);
  ASSERT_FALSE(spans.empty()) << "no spans exported";
  for (const auto& s : spans) run.spans += s.span.DebugString() + s.resource.DebugString();
  run.log = plugin.process().StderrText();
  ASSERT_NE(run.log.find("\"@level\":\"debug\""), std::string::npos) << "no debug lines";

  for (const GrepPlace& place : PlacesToGrep(run)) {
    std::printf("grepped %-36s %8zu bytes\n", place.name.c_str(), place.text.size());
    for (const auto& [what, needle] : needles) {
      size_t at = place.text.find(needle);
      EXPECT_EQ(at, std::string::npos)
          << what << " found in " << place.name << ": ..."
          << place.text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400)
          << "...";
    }
  }
}

}  // namespace
}  // namespace tarnix::testing
