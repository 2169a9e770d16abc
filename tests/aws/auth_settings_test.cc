// The authentication policy (host configuration and environment), the legacy type forms, the
// cache key, and the configuration provider's policy checks, cache, region, endpoint and
// user-agent rules.
#include "aws/auth_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "aws/config_provider.h"
#include "aws/endpoints.h"
#include "aws/fake_aws.h"
#include "aws/sts_client.h"
#include "config/config.h"
#include "config/error_source.h"
#include "log/log.h"

namespace tarnix::aws {
namespace {

// Captures the process log while alive.
class LogCapture {
 public:
  // The temporary file has no name and disappears once closed. SetOutputFd hands back the
  // descriptor that was in use, which is kept so the destructor can restore it.
  LogCapture() {
    file_ = std::tmpfile();
    old_ = log::SetOutputFd(fileno(file_));
  }
  // The old descriptor goes back before the file is closed; in the other order the process log
  // would for a moment point at a closed descriptor.
  ~LogCapture() {
    log::SetOutputFd(old_);
    std::fclose(file_);
  }
  // Returns the whole log so far. It reads with pread at its own offset, so the position of the
  // shared descriptor does not move: logging can go on afterwards, and a second call starts from
  // the beginning again.
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Ends at 0 (end of file) and also at -1, so a read error yields the text gathered up to then.
    while ((n = pread(fileno(file_), buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }

 private:
  FILE* file_;
  // Borrowed, not owned: it is only put back, never closed here.
  int old_;
};

// Starts from an empty context, so the map is the only host configuration that the code under test
// can find in it.
base::Context WithHost(config::ConfigMap m) {
  return config::ContextWithOrvellaConfig(base::Context(), config::OrvellaCfg(std::move(m)));
}

TEST(AuthSettingsTest, FromHostConfiguration) {
  struct Case {
    std::string name;
    config::ConfigMap host;
    // Whether the host configuration counts as present. A session duration alone does not count
    // (false), while a provider list of nothing but commas does (true), even though its value
    // falls back to the default providers.
    bool found;
    std::vector<std::string> allowed;
    bool assume_role;
    // Text the log must contain. Empty skips the log check; it does not assert that nothing was
    // logged.
    std::string logged;
  } cases[] = {
      {"none", {}, false, {"default", "keys", "credentials"}, true, ""},
      {"only duration",
       {{"AWS_AUTH_SESSION_DURATION", "1h"}},
       false,
       {"default", "keys", "credentials"},
       true,
       ""},
      {"commas only",
       {{"AWS_AUTH_AllowedAuthProviders", " , ,"}},
       true,
       {"default", "keys", "credentials"},
       true,
       ""},
      {"list",
       {{"AWS_AUTH_AllowedAuthProviders", "keys, ec2_iam_role"}},
       true,
       {"keys", "ec2_iam_role"},
       true,
       ""},
      {"bad bool",
       {{"AWS_AUTH_AssumeRoleEnabled", "yes"}},
       true,
       {"default", "keys", "credentials"},
       true,
       R"("var":"AWS_AUTH_AssumeRoleEnabled")"},
      {"disabled",
       {{"AWS_AUTH_AssumeRoleEnabled", "false"}},
       true,
       {"default", "keys", "credentials"},
       false,
       ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a message of an earlier case cannot satisfy a later one.
    LogCapture capture;
    auto [s, found] = ReadAuthSettingsFromContext(WithHost(c.host));
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(s.allowed_auth_providers, c.allowed) << c.name;
    EXPECT_EQ(s.assume_role_enabled, c.assume_role) << c.name;
    if (!c.logged.empty()) {
      std::string text = capture.Text();
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << text;
      EXPECT_NE(text.find(R"("@level":"error","@message":"could not parse context variable")"),
                std::string::npos)
          << text;
    }
  }
  // Here the duration is set together with other keys, so found is true, unlike the "only
  // duration" case. The boolean accepts "1", whereas "yes" in the table above failed to parse and
  // left the default in place.
  auto [s, found] =
      ReadAuthSettingsFromContext(WithHost({{"AWS_AUTH_SESSION_DURATION", "1h30m"},
                                            {"AWS_AUTH_EXTERNAL_ID", "e"},
                                            {"AWS_CW_LIST_METRICS_PAGE_LIMIT", "30"},
                                            {"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "1"}}));
  EXPECT_TRUE(found);
  EXPECT_EQ(s.session_duration, std::chrono::minutes(90));
  EXPECT_EQ(s.external_id, "e");
  EXPECT_EQ(s.list_metrics_page_limit, 30);
  EXPECT_TRUE(s.per_datasource_http_proxy_enabled);
  // Days are accepted as a unit: "2d" is 2 * 24 = 48 hours.
  EXPECT_EQ(ReadAuthSettingsFromContext(WithHost({{"AWS_AUTH_SESSION_DURATION", "2d"}}))
                .first.session_duration,
            std::chrono::hours(48));
}

TEST(AuthSettingsTest, FromEnvironment) {
  // Must be in place before the settings are read, because the warnings counted below are written
  // during that read.
  LogCapture capture;
  AuthSettings s = ReadAuthSettingsFromEnvironmentVariables(*MapEnvironment({}));
  EXPECT_EQ(s.allowed_auth_providers, (std::vector<std::string>{"default", "keys", "credentials"}));
  EXPECT_TRUE(s.assume_role_enabled);
  EXPECT_EQ(s.list_metrics_page_limit, 500);
  EXPECT_FALSE(s.per_datasource_http_proxy_enabled);
  EXPECT_FALSE(s.secure_socks_ds_proxy_enabled);
  EXPECT_FALSE(s.session_duration.has_value());
  std::string text = capture.Text();
  size_t warnings = 0;
  // The search result is assigned to p in the condition, and ++p steps past the start of that
  // match; without the step the same warning would be found forever.
  for (size_t p = 0; (p = text.find("\"@level\":\"warn\"", p)) != std::string::npos; ++p) {
    ++warnings;
  }
  // One warning per fall-back: the provider list, assume role, page limit and both proxy
  // switches; all but the first name their variable.
  EXPECT_EQ(warnings, 5u) << text;
  size_t with_var = 0;
  for (size_t p = 0; (p = text.find("\"var\":", p)) != std::string::npos; ++p) ++with_var;
  EXPECT_EQ(with_var, 4u) << text;

  // Values that do not parse act like missing ones: "nope" leaves assume role enabled and "x"
  // leaves the page limit at 500. The valid entries beside them still take effect.
  AuthSettings t = ReadAuthSettingsFromEnvironmentVariables(
      *MapEnvironment({{"AWS_AUTH_AllowedAuthProviders", "keys"},
                       {"AWS_AUTH_AssumeRoleEnabled", "nope"},
                       {"AWS_AUTH_SESSION_DURATION", "20m"},
                       {"AWS_CW_LIST_METRICS_PAGE_LIMIT", "x"},
                       {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}}));
  EXPECT_EQ(t.allowed_auth_providers, std::vector<std::string>{"keys"});
  EXPECT_TRUE(t.assume_role_enabled);
  EXPECT_EQ(t.session_duration, std::chrono::minutes(20));
  EXPECT_EQ(t.list_metrics_page_limit, 500);
  EXPECT_TRUE(t.secure_socks_ds_proxy_enabled);
}

TEST(AuthSettingsTest, LegacyTypesAndHash) {
  // Reading and writing are not symmetric: the alias "sharedCreds" is read as 1, but 1 is written
  // as "credentials".
  auto v = LegacyAuthType::UnmarshalJSON("\"sharedCreds\"");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value(), 1);
  EXPECT_EQ(v->MarshalJSON(), "\"credentials\"");
  // An unknown text is not an error but becomes 0; only JSON of another type, such as the number
  // 3, is refused.
  EXPECT_EQ(LegacyAuthType::UnmarshalJSON("\"anything\"")->value(), 0);
  EXPECT_EQ(LegacyAuthType::UnmarshalJSON("\"orvella_assume_role\"")->value(), 4);
  EXPECT_FALSE(LegacyAuthType::UnmarshalJSON("3").ok());
  // The two conversions treat an out-of-range number differently: String panics, while FromLegacy
  // returns "unknown", the name that the policy error in the provider test below reports.
  EXPECT_THROW(LegacyAuthType(7).String(), base::Panic);
  EXPECT_EQ(FromLegacy(9), "unknown");

  Settings a;
  a.legacy_auth_type = 2;
  a.access_key = "AK";
  Settings b = a;
  // Now b names its type by text and a only by the legacy number 2. Both resolve to "keys", and
  // the equal hashes show that the resolved type is what gets hashed.
  b.auth_type = "keys";
  EXPECT_EQ(a.GetAuthType(), "keys");
  EXPECT_EQ(a.Hash(), b.Hash());
  // The session token and the user agent do not enter the hash, so changing both leaves it equal;
  // the region does enter it.
  b.session_token = "other";
  b.user_agent = "ua";
  EXPECT_EQ(a.Hash(), b.Hash());
  b.region = "eu-west-1";
  EXPECT_NE(a.Hash(), b.Hash());
  // FNV-1 (multiply, then xor) of the empty input is the offset basis; of "a" a known value.
  Settings empty;
  empty.auth_type = "a";
  Settings ab = empty;
  ab.use_per_datasource_external_id = true;
  EXPECT_NE(empty.Hash(), ab.Hash());
  ab.use_per_datasource_external_id = false;
  EXPECT_EQ(empty.Hash(), ab.Hash());
  // "a" then ten empty texts then the flag byte 0: ((basis * p) ^ 'a') * p ^ 0.
  uint64_t h = 14695981039346656037ULL;
  // Unsigned arithmetic wraps modulo 2^64, which this hash relies on. Empty texts add no bytes, so
  // just two rounds remain: one for 'a' and one for the flag.
  h = (h * 1099511628211ULL) ^ 'a';
  // The xor with 0 changes nothing, but the multiplication does, so a false flag still takes part
  // in the result.
  h = (h * 1099511628211ULL) ^ 0;
  EXPECT_EQ(empty.Hash(), h);
}

// Builds one resolver input; the defaults leave every override empty. Mind the order of the texts:
// the STS endpoint comes before the general one, then the profile's endpoint, then the regional
// mode.
STSEndpointInput Ep(std::string region, bool fips = false, std::string sts = "",
                    std::string all = "", std::string profile = "", std::string mode = "") {
  STSEndpointInput in;
  in.region = std::move(region);
  in.use_fips = fips;
  in.env_sts_endpoint = std::move(sts);
  in.env_endpoint = std::move(all);
  in.profile_endpoint = std::move(profile);
  in.sts_regional_endpoints = std::move(mode);
  return in;
}

TEST(AuthSettingsTest, RegionAndEndpointRules) {
  EXPECT_TRUE(IsOptInRegion("me-south-1"));
  EXPECT_FALSE(IsOptInRegion("us-east-1"));
  // The scheme may be missing or https. Plain http is refused, and "xsts." shows that the host
  // must begin with the service name, not merely contain it.
  for (std::string e : {"sts.us-east-1.amazonaws.com", "https://sts-fips.us-east-2.amazonaws.com",
                        "sts.amazonaws.com"}) {
    EXPECT_TRUE(IsSTSEndpoint(e)) << e;
  }
  for (std::string e : {"http://sts.amazonaws.com", "xsts.amazonaws.com", "aps.example"}) {
    EXPECT_FALSE(IsSTSEndpoint(e)) << e;
  }
  // The signing region follows the chosen host, not always the input: in legacy mode eu-west-1
  // goes to the global host and signs for us-east-1, while af-south-1 keeps its regional host.
  // With custom endpoints the input region still signs, and the STS endpoint wins over the general
  // one, which wins over the profile's.
  struct Case {
    STSEndpointInput in;
    std::string url;
    std::string region;
  } cases[] = {
      {Ep("eu-west-1"), "https://sts.eu-west-1.amazonaws.com", "eu-west-1"},
      {Ep(""), "https://sts.amazonaws.com", "us-east-1"},
      {Ep("us-east-2", true), "https://sts-fips.us-east-2.amazonaws.com", "us-east-2"},
      {Ep("cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {Ep("eu-west-1", false, "", "", "", "legacy"), "https://sts.amazonaws.com", "us-east-1"},
      {Ep("af-south-1", false, "", "", "", "legacy"), "https://sts.af-south-1.amazonaws.com",
       "af-south-1"},
      {Ep("eu-west-1", false, "http://sts.local", "http://all.local", "http://p.local"),
       "http://sts.local", "eu-west-1"},
      {Ep("eu-west-1", false, "", "http://all.local", "http://p.local"), "http://all.local",
       "eu-west-1"},
      {Ep("eu-west-1", false, "", "", "http://p.local"), "http://p.local", "eu-west-1"},
  };
  for (const auto& c : cases) {
    STSEndpoint ep = ResolveSTSEndpoint(c.in);
    EXPECT_EQ(ep.url, c.url) << c.in.region;
    EXPECT_EQ(ep.signing_region, c.region) << c.in.region;
  }
  // Each text breaks one rule: empty, a user instead of a role, another service, a region where
  // none belongs, a letter in the account, and an empty role name.
  for (std::string arn : {"", "arn:aws:iam::123456789012:user/x", "arn:aws:s3::123456789012:role/x",
                          "arn:aws:iam:us-east-1:123456789012:role/x",
                          "arn:aws:iam::12345678901a:role/x", "arn:aws:iam::123456789012:role/"}) {
    EXPECT_FALSE(ValidateRoleARN(arn).ok()) << arn;
  }
  EXPECT_TRUE(ValidateRoleARN("arn:aws-cn:iam::123456789012:role/path/name").ok());
}

TEST(ConfigProviderTest, PolicyCacheRegionsAndUserAgent) {
  testing::FakeAWS aws;
  char tmpl[] = "/tmp/tarnix_hostcreds_XXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // literal.
  std::string dir = mkdtemp(tmpl);
  ConfigProviderOptions o;
  // Keeps the test off the real machine: STS calls go to the fake, instance metadata is off, and
  // the home directory does not exist, so no shared files are picked up from it.
  o.env = MapEnvironment({{"AWS_ENDPOINT_URL_STS", aws.url()},
                          {"AWS_EC2_METADATA_DISABLED", "true"},
                          {"HOME", "/nonexistent"}});
  o.host_credentials_dir = dir;
  auto provider = NewConfigProvider(o);
  base::Context ctx =
      WithHost({{"AWS_AUTH_AllowedAuthProviders", "default,keys,orvella_assume_role"},
                {"AWS_AUTH_EXTERNAL_ID", "host-ext"}});

  Settings unknown;
  unknown.legacy_auth_type = 9;
  auto r = provider->GetConfig(ctx, unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "trying to use non-allowed auth method unknown");

  Settings keys;
  keys.auth_type = "keys";
  keys.access_key = "AK";
  keys.secret_key = "SK";
  keys.region = "eu-west-1";
  {
    LogCapture capture;
    auto first = provider->GetConfig(ctx, keys);
    auto second = provider->GetConfig(ctx, keys);
    ASSERT_TRUE(first.ok() && second.ok());
    // The same pointer, not merely equal content, proves that the second call was served from the
    // cache.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*first)->region, "eu-west-1");
    EXPECT_NE(capture.Text().find("returning config from cache"), std::string::npos);
    const auto& ua = (*first)->user_agent;
    // Must be an ASSERT: size() is unsigned, so with fewer than two entries the index size() - 2
    // below would wrap around.
    ASSERT_GE(ua.size(), 4u);
    EXPECT_EQ(ua[ua.size() - 2], "Orvella/?");
    EXPECT_EQ(ua.back(), "AMO/false");
  }
  Settings def = keys;
  // The text "default" is not taken as a region name. Neither the environment nor a shared file
  // supplies one here, so the region stays empty.
  def.region = "default";
  EXPECT_EQ((*provider->GetConfig(ctx, def))->region, "");

  // Endpoints: an STS endpoint is not a base endpoint; "-fips." switches FIPS on.
  Settings ep = keys;
  ep.endpoint = "https://aps.example";
  EXPECT_EQ((*provider->GetConfig(ctx, ep))->base_endpoint, "https://aps.example");
  ep.endpoint = "sts.eu-west-1.amazonaws.com";
  EXPECT_EQ((*provider->GetConfig(ctx, ep))->base_endpoint, "");
  ep.endpoint = "https://aps-fips.us-east-1.amazonaws.com";
  auto fips = provider->GetConfig(ctx, ep);
  EXPECT_TRUE((*fips)->use_fips_endpoint);
  EXPECT_EQ((*fips)->base_endpoint, "");

  // An opt-in region assumes the role through STS in us-east-1.
  Settings role = keys;
  role.region = "me-south-1";
  role.assume_role_arn = "arn:aws:iam::123456789012:role/r";
  auto cfg = provider->GetConfig(ctx, role);
  ASSERT_TRUE(cfg.ok());
  // The fake's last request is examined only after this call, by which time the role must have
  // been assumed. The credential scope then names us-east-1 although the settings say me-south-1.
  ASSERT_TRUE((*cfg)->credentials->Retrieve(ctx).ok());
  EXPECT_NE(aws.LastSTSAuthorization().find("/us-east-1/sts/aws4_request"), std::string::npos);
  EXPECT_NE(aws.LastUserAgent().find("Orvella/?"), std::string::npos);

  // Host-managed role assumption: the host's key files, the host's external ID.
  std::ofstream(dir + "/access-key-id") << "AKIDHOST";
  std::ofstream(dir + "/secret-access-key") << "host-secret\n";
  Settings host;
  host.auth_type = "orvella_assume_role";
  host.region = "us-east-1";
  host.assume_role_arn = "arn:aws:iam::123456789012:role/host";
  auto hc = provider->GetConfig(ctx, host);
  ASSERT_TRUE(hc.ok()) << hc.error().Message();
  ASSERT_TRUE((*hc)->credentials->Retrieve(ctx).ok());
  // The settings carry no keys of their own, so this key ID can only have come from the host's
  // file.
  EXPECT_NE(aws.LastSTSAuthorization().find("Credential=AKIDHOST/"), std::string::npos);
  EXPECT_EQ(aws.LastSTSParams()["ExternalId"], "host-ext");
  AuthSettings h;
  h.external_id = "h";
  // The data source's external ID wins only when the flag is true and the ID is not empty;
  // otherwise the host's "h" is used.
  EXPECT_EQ(ResolveOrvellaAssumeRoleExternalID(h, "ds", true), "ds");
  EXPECT_EQ(ResolveOrvellaAssumeRoleExternalID(h, "", true), "h");
  EXPECT_EQ(ResolveOrvellaAssumeRoleExternalID(h, "ds", false), "h");
  std::filesystem::remove_all(dir);

  // Without the files, the profile "assume_role_credentials" is used (and is missing here).
  Settings host2 = host;
  // A new region gives a new hash; with the old one the provider could answer from its cache and
  // never notice that the files are gone.
  host2.region = "eu-west-2";
  auto missing = provider->GetConfig(ctx, host2);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("assume_role_credentials"), std::string::npos);
}

TEST(ConfigProviderTest, ProxyURL) {
  auto u = GetProxyUrl("url", "http://proxy.local:3128", "u", "p");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user, "u");
  EXPECT_EQ(u->password, "p");
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed.
  auto bad = GetProxyUrl("url", "http://[::1", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(config::HasErrorSource(bad.error(), config::kErrorSourceDownstream));
}

}  // namespace
}  // namespace tarnix::aws
