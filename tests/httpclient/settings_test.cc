// Data source HTTP settings: parsing, defaults, edge rules and the options built from them.
#include "httpclient/settings.h"

#include <gtest/gtest.h>

#include <any>

#include "base/json.h"
#include "config/config.h"

namespace tarnix::httpclient {
namespace {

using std::chrono::seconds;
using Secure = std::map<std::string, std::string>;

// Turns settings JSON and decrypted secure fields into HTTP client options and checks each stage.
// ParseHTTPSettings reads both into an HTTPSettings, whose HTTPClientOptions method builds the
// Options; the free HTTPClientOptions starts from a whole data source or app instance and also
// takes labels, forced TLS versions and the SOCKS proxy from the instance and the context.
// ProxyOptions is also tested alone, since it reads the raw JSON itself and applies its own key
// checks. MustParse serves the cases expected to succeed: a failure is recorded without stopping
// the test, and default settings are returned in place of the missing result.
HTTPSettings MustParse(std::optional<std::string_view> json, const Secure& secure = {}) {
  auto s = ParseHTTPSettings(json, secure);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : HTTPSettings();
}

TEST(SettingsTest, EmptyAbsentAndNullReadAsDefaults) {
  // An absent document, an empty object and a JSON null must all give the same settings, so the
  // whole list of defaults is checked for each of them.
  for (std::optional<std::string_view> json :
       {std::optional<std::string_view>(), std::optional<std::string_view>("{}"),
        std::optional<std::string_view>("null")}) {
    HTTPSettings s = MustParse(json);
    EXPECT_EQ(s.access, "proxy");
    EXPECT_EQ(s.timeout, seconds(30));
    EXPECT_EQ(s.dial_timeout, seconds(10));
    EXPECT_EQ(s.keep_alive, seconds(30));
    EXPECT_EQ(s.tls_handshake_timeout, seconds(10));
    EXPECT_EQ(s.expect_continue_timeout, seconds(1));
    EXPECT_EQ(s.max_conns_per_host, 0);
    EXPECT_EQ(s.max_idle_conns, 100);
    EXPECT_EQ(s.max_idle_conns_per_host, 100);
    EXPECT_EQ(s.idle_conn_timeout, seconds(90));
    Options o = s.HTTPClientOptions();
    EXPECT_FALSE(o.basic_auth);
    EXPECT_FALSE(o.tls);
    EXPECT_FALSE(o.sigv4);
    EXPECT_TRUE(o.header.empty());
    EXPECT_FALSE(o.middlewares);
    // The timeouts built from empty settings must equal DefaultTimeouts() as a whole, so a default
    // changed in only one of the two places fails here.
    EXPECT_EQ(*o.timeouts, DefaultTimeouts());
  }
  // With no document at all there is nothing to keep, so json_data stays unset.
  EXPECT_FALSE(MustParse(std::nullopt).json_data);
}

TEST(SettingsTest, BadJSONFails) {
  // An empty string is a malformed document, unlike the absent one accepted above. The array and
  // the quoted text are valid JSON but not objects, and the lone brace is cut short.
  for (std::string_view bad : {"", "[1]", "{", "\"text\""}) {
    EXPECT_FALSE(ParseHTTPSettings(bad, {}).ok()) << bad;
  }
}

TEST(SettingsTest, NumberRules) {
  // Only a missing key gets its default. A key that is present but holds null, text or a boolean
  // reads as 0, so "dialTimeout":"30" gives 0 seconds and not 30 or the default 10. Fractions are
  // cut toward zero: 1.9 becomes 1, 7.8 becomes 7 and -2.5 becomes -2, not -3.
  HTTPSettings s = MustParse(R"({"timeout":1.9,"dialTimeout":"30","httpKeepAlive":null,
      "httpMaxIdleConns":7.8,"httpMaxConnsPerHost":true,"httpIdleConnTimeout":-2.5})");
  EXPECT_EQ(s.timeout, seconds(1));
  EXPECT_EQ(s.dial_timeout, seconds(0));
  EXPECT_EQ(s.keep_alive, seconds(0));
  EXPECT_EQ(s.max_idle_conns, 7);
  EXPECT_EQ(s.max_conns_per_host, 0);
  EXPECT_EQ(s.idle_conn_timeout, seconds(-2));
}

// Header names come from the JSON and values from the secure fields, paired by a number counted up
// from 1. The first number without a name ends the count, so in "gap stops" header 3 is lost
// because there is no name 2. A name without a value is only passed over: in "missing value
// skipped" number 1 yields nothing and number 2 is still read.
TEST(SettingsTest, Headers) {
  struct Case {
    const char* name;
    const char* json;
    Secure secure;
    // Compared as a whole, so an extra header fails the case too. Names are in canonical form,
    // which is why x-a and X-A end up as one entry holding both values in number order.
    Header want;
  } cases[] = {
      {"canonical name",
       R"({"httpHeaderName1":"x-custom-id"})",
       {{"httpHeaderValue1", "a"}},
       Header{{"X-Custom-Id", {"a"}}}},
      {"gap stops",
       R"({"httpHeaderName1":"a","httpHeaderName3":"c"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}},
       Header{{"A", {"1"}}}},
      {"missing value skipped",
       R"({"httpHeaderName1":"a","httpHeaderName2":"b"})",
       {{"httpHeaderValue2", "2"}},
       Header{{"B", {"2"}}}},
      {"same name merges",
       R"({"httpHeaderName1":"x-a","httpHeaderName2":"X-A"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}},
       Header{{"X-A", {"1", "2"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(MustParse(tc.json, tc.secure).header, tc.want);
  }
}

// Numbers whose whole seconds (or value) do not fit the 64-bit field fail naming the key; the
// largest that fit are kept exactly.
TEST(SettingsTest, OutOfRangeNumbersFailNamingTheKey) {
  // The limit for durations is 9223372036 whole seconds: one more, counted in nanoseconds, is
  // 9223372037000000000 and exceeds the 64-bit maximum 9223372036854775807. Connection counts are
  // not scaled, so they fail only beyond the 64-bit range itself, as 9223372036854775808 does by
  // one.
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"timeout":1e308})", "timeout"},
      {R"({"dialTimeout":-9.3e18})", "dialTimeout"},
      {R"({"httpIdleConnTimeout":9223372037})", "httpIdleConnTimeout"},
      {R"({"httpMaxIdleConns":1e300})", "httpMaxIdleConns"},
      {R"({"httpMaxConnsPerHost":9223372036854775808})", "httpMaxConnsPerHost"},
      {R"({"httpMaxIdleConnsPerHost":-1e19})", "httpMaxIdleConnsPerHost"},
  };
  for (const auto& tc : cases) {
    auto s = ParseHTTPSettings(tc.json, {});
    ASSERT_FALSE(s.ok()) << tc.json;
    // Position 0 means that the message must begin with this text, not merely contain it.
    EXPECT_EQ(s.error().Message().find(std::string("invalid value for \"") + tc.key + "\""), 0u)
        << s.error().Message();
  }
  // 9223372036.9 passes because the fraction is dropped before the range matters. The count
  // 9223372036854775807 has to be read as an integer: as a double it would round up to
  // 9223372036854775808, the value refused above.
  HTTPSettings s = MustParse(
      R"({"timeout":9223372036.9,"dialTimeout":-9223372036,"httpMaxIdleConns":9223372036854775807,
          "httpMaxConnsPerHost":-9223372036854775808})");
  EXPECT_EQ(s.timeout, seconds(9223372036));
  EXPECT_EQ(s.dial_timeout, seconds(-9223372036));
  EXPECT_EQ(s.max_idle_conns, INT64_MAX);
  EXPECT_EQ(s.max_conns_per_host, INT64_MIN);
  // ProxyOptions reads keepAlive from the raw JSON on its own, so the range rule has to hold there
  // as well as in ParseHTTPSettings.
  config::DataSourceInstanceSettings ds;
  ds.json_data = R"({"enableSecureSocksProxy":true,"keepAlive":1e20})";
  auto proxy = ProxyOptions(ds, std::nullopt);
  ASSERT_FALSE(proxy.ok());
  EXPECT_NE(proxy.error().Message().find("\"keepAlive\""), std::string::npos);
}

// A wrong type is an error for text keys, while for number keys it reads as 0. Some keys are read
// only when something else asks for them, so their cases include it: basicAuth for basicAuthUser,
// tlsAuth for serverName, sigV4Auth for sigV4Region, and a secure value for the header name.
TEST(SettingsTest, WrongTypesUnderTextKeysNameTheKey) {
  struct Case {
    const char* json;
    Secure secure;
    const char* key;
  } cases[] = {
      {R"({"url":5})", {}, "url"},
      {R"({"access":true})", {}, "access"},
      {R"({"basicAuth":true,"basicAuthUser":1})", {}, "basicAuthUser"},
      {R"({"tlsAuth":true,"serverName":[]})", {}, "serverName"},
      {R"({"sigV4Auth":true,"sigV4Region":{}})", {}, "sigV4Region"},
      {R"({"httpHeaderName1":3})", {{"httpHeaderValue1", "v"}}, "httpHeaderName1"},
  };
  for (const auto& tc : cases) {
    auto s = ParseHTTPSettings(tc.json, tc.secure);
    ASSERT_FALSE(s.ok()) << tc.json;
    EXPECT_NE(s.error().Message().find(std::string("\"") + tc.key + "\""), std::string::npos)
        << s.error().Message();
  }
  // Keys that are not read are not checked: basic auth off, header without a value.
  EXPECT_TRUE(ParseHTTPSettings(R"({"basicAuthUser":1,"httpHeaderName1":3})", {}).ok());
}

TEST(SettingsTest, TLSAndSigV4Gates) {
  // The same secrets are passed to every parse below, so any difference in the resulting options
  // comes from the JSON flags alone.
  Secure secure = {{"tlsCACert", "CA"},
                   {"tlsClientCert", "CERT"},
                   {"tlsClientKey", "KEY"},
                   {"sigV4AccessKey", "AK"}};
  // Skipping verification creates TLS options but opens no other gate: the CA, the client
  // certificate and even the serverName given in the JSON are left out.
  Options skip =
      MustParse(R"({"tlsSkipVerify":true,"serverName":"s"})", secure).HTTPClientOptions();
  ASSERT_TRUE(skip.tls);
  EXPECT_TRUE(skip.tls->insecure_skip_verify);
  EXPECT_EQ(skip.tls->ca_certificate, "");
  EXPECT_EQ(skip.tls->client_certificate, "");
  EXPECT_EQ(skip.tls->server_name, "");

  // The CA flag alone is enough for the client key and the server name to be taken over, without
  // tlsAuth being set. A min_version of 0 shows that these settings choose no version themselves.
  Options ca =
      MustParse(R"({"tlsAuthWithCACert":true,"serverName":"s"})", secure).HTTPClientOptions();
  ASSERT_TRUE(ca.tls);
  EXPECT_FALSE(ca.tls->insecure_skip_verify);
  EXPECT_EQ(ca.tls->ca_certificate, "CA");
  EXPECT_EQ(ca.tls->client_key, "KEY");
  EXPECT_EQ(ca.tls->server_name, "s");
  EXPECT_EQ(ca.tls->min_version, 0);

  // A region and an access key do not turn signing on; the flag has to be true.
  EXPECT_FALSE(
      MustParse(R"({"sigV4Auth":false,"sigV4Region":"r"})", secure).HTTPClientOptions().sigv4);
  Options v4 =
      MustParse(R"({"sigV4Auth":true,"sigV4Region":"eu-west-1","sigV4AuthType":"keys"})", secure)
          .HTTPClientOptions();
  ASSERT_TRUE(v4.sigv4);
  EXPECT_EQ(v4.sigv4->region, "eu-west-1");
  EXPECT_EQ(v4.sigv4->auth_type, "keys");
  EXPECT_EQ(v4.sigv4->access_key, "AK");
  // No service is given in the settings, and the field is left empty rather than filled with a
  // guess.
  EXPECT_EQ(v4.sigv4->service, "");
}

// Builds a data source with a fixed identity. Later checks rely on these values: all three return
// as labels, the type also reaches the proxy options, and the uid is the proxy user name when the
// JSON gives none.
config::DataSourceInstanceSettings Ds(std::string json, Secure secure = {}) {
  config::DataSourceInstanceSettings s;
  s.uid = "ds-uid";
  s.name = "Prom";
  s.type = "prometheus";
  s.json_data = std::move(json);
  s.decrypted_secure_json_data = std::move(secure);
  return s;
}

TEST(SettingsTest, DataSourceOptions) {
  // Both sources name a user and both passwords are present, so the checks show which wins: the
  // instance's own field "u" over the JSON's "j", and basicAuthPassword over the older "password".
  auto s = Ds(R"({"basicAuth":true,"basicAuthUser":"j"})",
              {{"basicAuthPassword", "p"}, {"password", "pw"}});
  s.basic_auth_enabled = true;
  s.basic_auth_user = "u";
  auto o = HTTPClientOptions(s, base::Context());
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_TRUE(o->basic_auth);
  EXPECT_EQ(o->basic_auth->user, "u");
  EXPECT_EQ(o->basic_auth->password, "p");
  EXPECT_EQ(o->labels, (std::map<std::string, std::string>{{"datasource_name", "Prom"},
                                                           {"datasource_uid", "ds-uid"},
                                                           {"datasource_type", "prometheus"}}));
  EXPECT_TRUE(o->custom_options.count("orvellaData"));
  EXPECT_TRUE(o->custom_options.count("orvellaSecureData"));
  EXPECT_FALSE(o->proxy_options);

  // A user on the instance is enough for basic auth, with no flag set; the password then comes
  // from the "password" secure field.
  auto legacy = Ds("{}", {{"password", "pw"}});
  legacy.user = "old";
  auto lo = HTTPClientOptions(legacy, base::Context());
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(lo->basic_auth->user, "old");
  EXPECT_EQ(lo->basic_auth->password, "pw");

  // The toggle is one entry in a comma-separated list and has to be found behind another one.
  base::Context tls13 = config::ContextWithOrvellaConfig(
      base::Context(), config::OrvellaCfg(config::ConfigMap{
                           {"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,pluginsForceTls13"}}));
  // These settings ask for no TLS at all, so the TLS options exist only because of the toggle.
  // Equal minimum and maximum pin the connection to a single version.
  auto forced = HTTPClientOptions(Ds("{}"), tls13);
  ASSERT_TRUE(forced.ok());
  ASSERT_TRUE(forced->tls);
  EXPECT_EQ(forced->tls->min_version, 0x0304);
  EXPECT_EQ(forced->tls->max_version, 0x0304);

  // Apps follow the same timeout and toggle rules but carry no data source labels.
  config::AppInstanceSettings app;
  app.json_data = R"({"timeout":5})";
  auto ao = HTTPClientOptions(app, tls13);
  ASSERT_TRUE(ao.ok());
  EXPECT_EQ(ao->timeouts->timeout, seconds(5));
  EXPECT_TRUE(ao->labels.empty());
  EXPECT_EQ(ao->tls->min_version, 0x0304);
}

// jsonData nested deeper than any real settings is refused with the parser's nesting error by
// every reader of the settings; a document within the limit is kept whole in the options.
TEST(SettingsTest, DeeplyNestedJsonData) {
  // The surrounding object is a level of its own: nested(2) gives {"timeout":5,"deep":[[]]}, which
  // is 3 levels deep.
  auto nested = [](int levels) {
    return R"({"timeout":5,"deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string refused =
      "JSON nesting exceeds " + std::to_string(base::kMaxJsonDepth) + " levels";
  const std::string hostile = nested(200000);
  auto parsed = ParseHTTPSettings(hostile, {});
  ASSERT_FALSE(parsed.ok());
  // All three readers must return the parser's message unchanged, without a prefix of their own.
  EXPECT_EQ(parsed.error().Message(), refused);
  auto options = HTTPClientOptions(Ds(hostile), base::Context());
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error().Message(), refused);
  auto proxy = ProxyOptions(Ds(hostile), std::nullopt);
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().Message(), refused);

  // One level fewer than the limit in arrays, plus the object around them, is exactly
  // kMaxJsonDepth, the deepest document accepted.
  const std::string deepest = nested(base::kMaxJsonDepth - 1);
  auto kept = HTTPClientOptions(Ds(deepest), base::Context());
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->timeouts->timeout, seconds(5));
  // Given a pointer, any_cast returns null for another stored type instead of throwing, so a type
  // change shows up as a failed assertion.
  const auto* data = std::any_cast<base::JSON>(&kept->custom_options.at("orvellaData"));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, *base::ParseJSON(deepest));
}

TEST(SettingsTest, ProxyOptions) {
  // The proxy's address and flags come from the host configuration in the context, while the data
  // source only opts in and supplies credentials.
  config::ConfigMap host = {{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                            {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1080"},
                            {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"}};
  base::Context ctx = config::ContextWithOrvellaConfig(base::Context(), config::OrvellaCfg(host));
  auto o = HTTPClientOptions(
      Ds(R"({"enableSecureSocksProxy":true})", {{"secureSocksProxyPassword", "pw"}}), ctx);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_TRUE(o->proxy_options);
  const proxy::Options& p = *o->proxy_options;
  EXPECT_TRUE(p.enabled);
  // The JSON names no proxy user, so the uid stands in; absent timeout and keepAlive give 30
  // seconds each.
  EXPECT_EQ(p.auth->username, "ds-uid");
  EXPECT_EQ(p.auth->password, "pw");
  EXPECT_EQ(p.timeouts->timeout, seconds(30));
  EXPECT_EQ(p.timeouts->keep_alive, seconds(30));
  ASSERT_TRUE(p.client_cfg);
  EXPECT_EQ(p.client_cfg->proxy_address, "127.0.0.1:1080");
  EXPECT_EQ(p.datasource_type, "prometheus");

  // Without a host configuration the options are still built, only with no client_cfg. The text
  // "x" for timeout reads as 0, not as the default 30, just as in NumberRules.
  auto named = ProxyOptions(
      Ds(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"me","timeout":"x","keepAlive":4})"),
      std::nullopt);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->auth->username, "me");
  EXPECT_EQ((*named)->timeouts->timeout, seconds(0));
  EXPECT_EQ((*named)->timeouts->keep_alive, seconds(4));
  EXPECT_FALSE((*named)->client_cfg);

  // The text "true" is not the boolean: the call succeeds but yields no proxy options. A user name
  // of the wrong type, in contrast, is an error.
  EXPECT_FALSE(*ProxyOptions(Ds(R"({"enableSecureSocksProxy":"true"})"), std::nullopt));
  EXPECT_FALSE(ProxyOptions(Ds(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":1})"),
                            std::nullopt)
                   .ok());

  // A host proxy flag that is not a boolean fails the options.
  host["OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"] = "maybe";
  base::Context bad = config::ContextWithOrvellaConfig(base::Context(), config::OrvellaCfg(host));
  EXPECT_FALSE(HTTPClientOptions(Ds(R"({"enableSecureSocksProxy":true})"), bad).ok());
}

}  // namespace
}  // namespace tarnix::httpclient
