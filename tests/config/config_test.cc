#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/buildinfo.h"
#include "config/useragent.h"
#include "log/log.h"

namespace tarnix::config {
namespace {

OrvellaCfg Cfg(ConfigMap m) { return OrvellaCfg(std::move(m)); }

// Collects what the process-wide log writes while it is alive.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    previous_ = log::SetOutputFd(fds_[1]);
  }
  ~LogCapture() {
    log::SetOutputFd(previous_);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Read() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
};

TEST(OrvellaCfgTest, FeatureToggles) {
  FeatureToggles t = Cfg({{"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,b"}}).FeatureToggles();
  EXPECT_TRUE(t.IsEnabled("a"));
  EXPECT_TRUE(t.IsEnabled("b"));
  EXPECT_FALSE(t.IsEnabled("a,b"));
  EXPECT_TRUE(Cfg({{"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}).FeatureToggles().enabled().empty());
  EXPECT_TRUE(OrvellaCfg().FeatureToggles().enabled().empty());
}

TEST(OrvellaCfgTest, NumericAccessors) {
  struct Case {
    std::string value;
    int64_t limit;
  };
  for (const Case& c : std::vector<Case>{{"-1", -1},
                                         {"1048576", 1048576},
                                         {"+7", 7},
                                         {"abc", 0},
                                         {"", 0},
                                         {" 1", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 0}}) {
    EXPECT_EQ(Cfg({{"OV_RESPONSE_LIMIT", c.value}}).ResponseLimit(), c.limit) << c.value;
  }
  EXPECT_EQ(Cfg({}).ResponseLimit(), 0);

  auto missing = Cfg({}).ConcurrentQueryCount();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "ConcurrentQueryCount not set in config");
  auto bad = Cfg({{"OV_CONCURRENT_QUERY_COUNT", "ten"}}).ConcurrentQueryCount();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ConcurrentQueryCount cannot be converted to integer");
  auto good = Cfg({{"OV_CONCURRENT_QUERY_COUNT", "4"}}).ConcurrentQueryCount();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
}

TEST(OrvellaCfgTest, ProxyEnabledOnlyByExactTrue) {
  for (const char* v : {"True", "1", "TRUE", "yes", ""}) {
    auto p = Cfg({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", v},
                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}})
                 .Proxy();
    ASSERT_TRUE(p.ok()) << v;
    EXPECT_FALSE(p->client_cfg.has_value()) << v;
  }
}

TEST(OrvellaCfgTest, ProxyFields) {
  auto bad = Cfg({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}})
                 .Proxy();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "parsing OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "parsing \"maybe\": not a boolean");

  auto minimal = Cfg({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}}).Proxy();
  ASSERT_TRUE(minimal.ok());
  ASSERT_TRUE(minimal->client_cfg.has_value());
  EXPECT_EQ(minimal->client_cfg->root_cas, std::vector<std::string>{""});
  EXPECT_TRUE(minimal->client_cfg->root_cas_vals.empty());
  EXPECT_FALSE(minimal->client_cfg->allow_insecure);

  auto full = Cfg({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "CERT"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "KEY"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem /b.pem"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "A,B"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:8443"},
                   {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"}})
                  .Proxy();
  ASSERT_TRUE(full.ok());
  ProxyClientCfg want{"/c.pem",   "/k.pem",     {"/a.pem", "/b.pem"}, "CERT", "KEY",
                      {"A", "B"}, "proxy:8443", "proxy.local",        true};
  EXPECT_EQ(*full->client_cfg, want);
}

TEST(OrvellaCfgTest, ProxyHash) {
  const std::string kKeyKey = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
  struct Case {
    const char* name;
    std::string value;
    std::string hash;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"absent value", "", "", ""},
      {"not pem", "just text", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"rsa block", "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQF\n-----END RSA PRIVATE KEY-----\n",
       "", "ProxyHash(): key contents are not PEM-encoded private key"},
      {"too short", "-----BEGIN PRIVATE KEY-----\nBwg=\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents too short"},
      {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents too short"},
      {"empty block of another type",
       "x\n-----BEGIN EC PRIVATE KEY-----\r\n-----END EC PRIVATE KEY-----", "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"unmatched end line", "-----BEGIN PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded"},
      // The block holds the bytes 00..05; the fingerprint is Base64 of the last three bytes of
      // their SHA-256 digest, never of the key bytes themselves ("AwQF").
      {"private key", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n", "UR9D",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(Cfg({{kKeyKey, c.value}}).ProxyHash(), c.hash);
    std::string logged = capture.Read();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find("\"@level\":\"warn\""), std::string::npos) << logged;
      EXPECT_NE(logged.find("\"@message\":\"" + c.warning + "\""), std::string::npos) << logged;
    }
  }
  EXPECT_EQ(OrvellaCfg().ProxyHash(), "");
}

TEST(OrvellaCfgTest, EqualAndDiff) {
  OrvellaCfg a = Cfg({{"K1", "v"}, {"K2", "x"}});
  OrvellaCfg b = Cfg({{"K1", "v"}, {"K2", "y"}});
  OrvellaCfg c = Cfg({{"K1", "v"}, {"K3", "x"}});
  EXPECT_TRUE(a.Equal(Cfg({{"K2", "x"}, {"K1", "v"}})));
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.Diff(b), std::vector<std::string>{"K2"});
  auto d = a.Diff(c);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"K2", "K3"}));
  // Absent records: equal to each other only; the diff names every key of the present one.
  EXPECT_TRUE(OrvellaCfg().Equal(OrvellaCfg()));
  EXPECT_FALSE(OrvellaCfg().Equal(Cfg({})));
  EXPECT_TRUE(OrvellaCfg().Diff(OrvellaCfg()).empty());
  EXPECT_EQ(OrvellaCfg().Diff(b).size(), 2u);
  EXPECT_EQ(a.Diff(OrvellaCfg()).size(), 2u);
}

TEST(OrvellaCfgTest, TextAccessorsAndSQL) {
  unsetenv("OV_APP_URL");
  EXPECT_EQ(Cfg({}).AppURL().error().Message(),
            "app URL not set in config. A more recent version of Orvella may be required");
  setenv("OV_APP_URL", "http://env", 1);
  EXPECT_EQ(*Cfg({}).AppURL(), "http://env");
  EXPECT_EQ(*Cfg({{"OV_APP_URL", ""}}).AppURL(), "");  // present, even empty, wins
  unsetenv("OV_APP_URL");
  EXPECT_EQ(Cfg({}).UserFacingDefaultError().error().Message(),
            "UserFacingDefaultError not set in config");

  ConfigMap sql = {{"OV_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                   {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", "2"},
                   {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"},
                   {"OV_SQL_ROW_LIMIT", "1000000"}};
  auto ok = Cfg(sql).SQL();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->default_max_open_conns, 10);
  EXPECT_EQ(ok->row_limit, 1000000);
  ConfigMap broken = sql;
  broken["OV_SQL_MAX_IDLE_CONNS_DEFAULT"] = "x";
  broken.erase("OV_SQL_ROW_LIMIT");
  EXPECT_EQ(Cfg(broken).SQL().error().Message(),
            "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer");
  broken.erase("OV_SQL_MAX_OPEN_CONNS_DEFAULT");
  EXPECT_EQ(Cfg(broken).SQL().error().Message(),
            "SQLDatasourceMaxOpenConnsDefault not set in config");
}

TEST(OrvellaCfgTest, Context) {
  base::Context ctx;
  OrvellaCfg none = OrvellaConfigFromContext(ctx);
  EXPECT_TRUE(none.present());
  EXPECT_TRUE(none.Config().empty());
  EXPECT_TRUE(OrvellaConfigFromContext(ContextWithOrvellaConfig(ctx, OrvellaCfg())).present());
  OrvellaCfg cfg = Cfg({{"OV_RESPONSE_LIMIT", "5"}});
  OrvellaCfg got = OrvellaConfigFromContext(ContextWithOrvellaConfig(ctx, cfg));
  EXPECT_EQ(got.ResponseLimit(), 5);
  EXPECT_EQ(got.shared_config(), cfg.shared_config());  // shared, not copied
}

TEST(UserAgentTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* version;
    const char* os;
    const char* arch;
  };
  const std::vector<Case> cases = {
      {"Orvella/10.1.0-pre (linux; amd64)", true, "10.1.0-pre", "linux", "amd64"},
      {"Orvella/7.0.0 (darwin; arm64)", true, "7.0.0", "darwin", "arm64"},
      {"Orvella/10.1 (linux; amd64)", false, "", "", ""},
      {"Orvella/10.1.0 (linux; amd64) extra", false, "", "", ""},
      {"Orvella/10.1.0 (linux;amd64)", false, "", "", ""},
      {"Grafana/10.1.0 (linux; amd64)", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ua = useragent::Parse(c.text);
    ASSERT_EQ(ua.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ua.error().Message(), "invalid user agent format");
      continue;
    }
    EXPECT_EQ(ua->OrvellaVersion(), c.version);
    EXPECT_EQ(ua->Os(), c.os);
    EXPECT_EQ(ua->Arch(), c.arch);
    EXPECT_FALSE(ua->IsUnknown());
    EXPECT_EQ(ua->String(), c.text);
  }
}

TEST(UserAgentTest, FromContext) {
  UserAgent unknown = useragent::FromContext(base::Context());
  EXPECT_TRUE(unknown.IsUnknown());
  EXPECT_EQ(unknown.String(), "Orvella/0.0.0 (unknown; unknown)");
  EXPECT_TRUE(
      useragent::FromContext(useragent::WithUserAgent(base::Context(), std::nullopt)).IsUnknown());
  auto ua = useragent::Parse("Orvella/11.0.0 (linux; arm64)");
  ASSERT_TRUE(ua.ok());
  EXPECT_EQ(useragent::FromContext(useragent::WithUserAgent(base::Context(), *ua)), *ua);
}

TEST(BuildInfoTest, EmbeddedAndParsed) {
  auto info = buildinfo::GetBuildInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->plugin_id, "orvella-tarnix-datasource");
  std::ifstream version_file(std::string(TARNIX_SOURCE_DIR) + "/VERSION");
  std::string version;
  std::getline(version_file, version);
  EXPECT_EQ(info->version, version);
  EXPECT_GT(info->time, 1600000000000);
  EXPECT_EQ(info->time % 1000, 0);

  EXPECT_EQ(buildinfo::Parse("").error().Message(),
            "build info was not set when this was compiled");
  EXPECT_FALSE(buildinfo::Parse("{").ok());
  EXPECT_FALSE(buildinfo::Parse(R"({"time":"yesterday"})").ok());
  buildinfo::Info partial;
  partial.version = "1.2.3";
  EXPECT_EQ(base::WriteJSON(partial.ToJSON()), R"({"version":"1.2.3"})");
  struct Case {
    buildinfo::Info info;
    const char* json;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "{}"},
           {{0, "", "1.2.3"}, R"({"version":"1.2.3"})"},
           {{1700000000000, "orvella-tarnix-datasource", "1.2.3"},
            R"({"time":1700000000000,"pluginID":"orvella-tarnix-datasource","version":"1.2.3"})"},
           {{-5, "a<b", ""}, R"({"time":-5,"pluginID":"a\u003cb"})"},
       }) {
    EXPECT_EQ(c.info.MarshalJSON(), c.json);
  }
  EXPECT_EQ(info->MarshalJSON(), buildinfo::EmbeddedJSON());
  auto round = buildinfo::Parse(base::WriteJSON(info->ToJSON()));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->time, info->time);
  EXPECT_EQ(round->version, info->version);
}

TEST(DefaultFeatureTogglesTest, ReadsTheEnvironmentOnce) {
  // The test runner does not set the variable; the set is empty and stays the same object.
  const FeatureToggles& a = DefaultFeatureToggles();
  EXPECT_EQ(&a, &DefaultFeatureToggles());
}

}  // namespace
}  // namespace tarnix::config
