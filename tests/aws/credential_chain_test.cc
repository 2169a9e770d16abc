// The default credential chain and the shared files, against temporary files and the loopback
// STS, instance metadata and container endpoints: which source wins, what each sends, and the
// errors of bad or unsupported input (naming the profile, never a secret).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aws/config_provider.h"
#include "aws/fake_aws.h"
#include "aws/shared_config.h"
#include "config/config.h"
#include "config/error_source.h"

namespace tarnix::aws {
namespace {

// Owns a fresh directory and deletes it with its content in the destructor, which also runs when a
// failed ASSERT returns early from the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnix_aws_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Creates or overwrites a file and returns its full path. The unnamed stream closes at the end
  // of its statement, so the text is written out before a caller can use the path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What one run of Resolve gave. The credentials hold either a value or the error of whichever step
// failed; the configuration stays null when GetConfig itself failed, so check it before use.
struct Outcome {
  base::Result<Credentials> creds = base::Error::New("not run");
  ConfigConstSharedPtr config;
};

// Runs both steps, GetConfig and then Retrieve, and folds an error of either into creds, so
// callers cannot tell which step failed. The provider is new on each call, so no cached
// configuration passes from one case to the next.
Outcome Resolve(std::map<std::string, std::string> env, Settings s) {
  ConfigProviderOptions o;
  // emplace does not replace an existing key, so a caller may supply its own HOME.
  env.emplace("HOME", "/nonexistent-home");
  o.env = MapEnvironment(env);
  o.host_credentials_dir = "/nonexistent-host-credentials";
  auto provider = NewConfigProvider(o);
  // Allows all the types these tests use, so a failure comes from the credential source and not
  // from the policy. The default list would not do: it lacks ec2_iam_role, which the timeout test
  // needs.
  base::Context ctx = config::ContextWithOrvellaConfig(
      base::Context(), config::OrvellaCfg(config::ConfigMap{
                           {"AWS_AUTH_AllowedAuthProviders",
                            "default,keys,credentials,ec2_iam_role,orvella_assume_role"}}));
  Outcome out;
  auto cfg = provider->GetConfig(ctx, s);
  if (!cfg.ok()) {
    out.creds = cfg.error();
    return out;
  }
  out.config = *cfg;
  out.creds = (*cfg)->credentials->Retrieve(ctx);
  return out;
}

Settings Type(std::string t) {
  Settings s;
  s.auth_type = std::move(t);
  return s;
}

TEST(CredentialChainTest, SourcesInOrder) {
  testing::FakeAWS aws;
  TempDir dir;
  std::string token = dir.Write("token", "web-identity-canary\n");
  std::string creds = dir.Write("credentials",
                                "[default]\naws_access_key_id = AKIDFILE\n"
                                "aws_secret_access_key = file-secret\n");
  std::map<std::string, std::string> base = {{"AWS_ENDPOINT_URL_STS", aws.url()},
                                             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws.url()},
                                             {"AWS_SHARED_CREDENTIALS_FILE", creds}};
  // Returns a copy of the base environment with the extra entries laid over it; assignment through
  // [] lets an extra entry replace a base one.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = base;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  // Lower-ranked sources stay available so that a case proves the order. The first, for example,
  // also has a web identity token, a credentials file and a metadata address, yet must yield
  // AKIDENV. The last two leave out the base environment, since its credentials file would win
  // over both.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_key;
  } cases[] = {
      {"environment keys first",
       with({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
             {"AWS_SECRET_ACCESS_KEY", "env-secret"},
             {"AWS_WEB_IDENTITY_TOKEN_FILE", token},
             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"}}),
       "AKIDENV"},
      {"web identity before the files",
       with({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
             {"AWS_ROLE_SESSION_NAME", "pod-1"}}),
       testing::FakeAWS::IssuedKey("WI", 1)},
      {"shared credentials file", base, "AKIDFILE"},
      {"container before instance metadata",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws.url() + "/container-credentials"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws.url()}},
       testing::FakeAWS::IssuedKey("CT", 1)},
      {"instance metadata last",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws.url()}},
       testing::FakeAWS::IssuedKey("EC", 1)},
  };
  for (const auto& c : cases) {
    Outcome out = Resolve(c.env, Type("default"));
    ASSERT_TRUE(out.creds.ok()) << c.name << ": " << out.creds.error().Message();
    EXPECT_EQ(out.creds->access_key_id, c.want_key) << c.name;
  }
  // The loop is over, but these are still the parameters of the web identity case, the one case
  // that needs STS. The result is a named copy because [] on a map needs a modifiable object.
  auto params = aws.LastSTSParams();
  EXPECT_EQ(params["Action"], "AssumeRoleWithWebIdentity");
  // The token file ends in a newline, which must not be sent.
  EXPECT_EQ(params["WebIdentityToken"], "web-identity-canary");
  EXPECT_EQ(params["RoleSessionName"], "pod-1");
  // This STS action is not signed: the token itself proves the identity, and there are no keys yet
  // to sign with.
  EXPECT_TRUE(aws.LastSTSAuthorization().empty());
  // Instance metadata: one session token, then the role's credentials with it.
  EXPECT_EQ(aws.imds_token_calls.load(), 1);
  // The fake is shared by the whole loop and each case had its metadata address, so a count of one
  // also shows that the four earlier cases never asked for these credentials.
  EXPECT_EQ(aws.imds_credential_calls.load(), 1);
}

TEST(CredentialChainTest, ProfilesOfTheSharedFiles) {
  testing::FakeAWS aws;
  TempDir dir;
  // In this file a profile other than the default is headed "[profile name]"; the credentials file
  // below uses the bare name. The entries cover role chains (reader to base), a cycle (loop-a to
  // loop-b and back), and profiles that lack a part they need.
  std::string config =
      dir.Write("config",
                "# comment\n[default]\nregion = eu-west-1\n\n"
                "[profile base]\naws_access_key_id = AKIDBASE\n"
                "aws_secret_access_key = base-secret\n"
                "[profile reader]\nrole_arn = arn:aws:iam::123456789012:role/reader\n"
                "source_profile = base\nexternal_id = x-1\nregion = ap-south-1\n"
                "duration_seconds = 1800\nrole_session_name = grafana-reader\n"
                "[profile from-env]\nrole_arn = arn:aws:iam::123456789012:role/e\n"
                "credential_source = Environment\n"
                "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
                "[profile loop-a]\nrole_arn = arn:aws:iam::123456789012:role/a\n"
                "source_profile = loop-b\n"
                "[profile loop-b]\nrole_arn = arn:aws:iam::123456789012:role/b\n"
                "source_profile = loop-a\n"
                "[profile bad-arn]\nrole_arn = arn:aws:iam::1:role/x\n"
                "source_profile = base\n"
                "[profile half]\naws_access_key_id = AKIDHALF\n"
                "[profile region-only]\nregion = us-west-2\n");
  std::string creds = dir.Write("credentials",
                                "[file-only]\naws_access_key_id = AKIDCREDS\n"
                                "aws_secret_access_key = creds-secret\n"
                                "aws_session_token = creds-token\n");
  // Environment keys are set on purpose: a named profile must win over them, and only from-env,
  // through its credential_source, may use them.
  std::map<std::string, std::string> env = {
      {"AWS_CONFIG_FILE", config},         {"AWS_SHARED_CREDENTIALS_FILE", creds},
      {"AWS_ENDPOINT_URL_STS", aws.url()}, {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_ACCESS_KEY_ID", "AKIDENV"},    {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  // The order of the cases matters: reader and from-env expect the first and second role key
  // issued by the one shared fake, so swapping them or putting another successful role case before
  // them shifts the numbers.
  struct Case {
    std::string profile;
    std::string want_key;    // "" when an error is expected
    std::string want_error;  // part of the error text
  } cases[] = {
      {"file-only", "AKIDCREDS", ""},
      {"base", "AKIDBASE", ""},
      {"reader", testing::FakeAWS::IssuedKey("AR", 1), ""},
      {"from-env", testing::FakeAWS::IssuedKey("AR", 2), ""},
      {"sso", "", "shared AWS profile \"sso\": uses IAM Identity Center (SSO) (sso_session)"},
      {"loop-a", "", "loops back"},
      {"bad-arn", "", "the account is not 12 digits"},
      {"half", "", "aws_access_key_id without aws_secret_access_key"},
      {"region-only", "", "shared AWS profile \"region-only\": no credentials"},
      {"missing", "", "failed to get shared config profile, missing"},
  };
  for (const auto& c : cases) {
    Settings s = Type("credentials");
    s.credentials_profile = c.profile;
    Outcome out = Resolve(env, s);
    if (c.want_key.empty()) {
      ASSERT_FALSE(out.creds.ok()) << c.profile;
      EXPECT_NE(out.creds.error().Message().find(c.want_error), std::string::npos)
          << c.profile << ": " << out.creds.error().Message();
      EXPECT_TRUE(config::HasErrorSource(out.creds.error(), config::kErrorSourceDownstream));
      // Errors may name the profile but must not repeat key material. The secrets of the
      // environment and of both files are looked for, whichever profile failed.
      for (std::string secret : {"base-secret", "env-secret", "creds-secret", "creds-token"}) {
        EXPECT_EQ(out.creds.error().Message().find(secret), std::string::npos);
      }
      // There is no value to inspect after an expected error, so the checks for success are
      // skipped.
      continue;
    }
    ASSERT_TRUE(out.creds.ok()) << c.profile << ": " << out.creds.error().Message();
    EXPECT_EQ(out.creds->access_key_id, c.want_key) << c.profile;
    if (c.profile == "reader") {
      auto p = aws.LastSTSParams();
      EXPECT_EQ(p["RoleArn"], "arn:aws:iam::123456789012:role/reader");
      EXPECT_EQ(p["ExternalId"], "x-1");
      EXPECT_EQ(p["DurationSeconds"], "1800");
      EXPECT_EQ(p["RoleSessionName"], "grafana-reader");
      // The call for reader's role is signed with the keys of its source profile, base, while the
      // parameters above come from reader itself.
      EXPECT_NE(aws.LastSTSAuthorization().find("Credential=AKIDBASE/"), std::string::npos);
      // The profile's region signs the STS call.
      EXPECT_NE(aws.LastSTSAuthorization().find("/ap-south-1/sts/aws4_request"), std::string::npos);
    }
    if (c.profile == "from-env") {
      // Here the signing keys come from the environment, as credential_source asks.
      EXPECT_NE(aws.LastSTSAuthorization().find("Credential=AKIDENV/"), std::string::npos);
    }
  }
  // The default profile's region is the configuration's region.
  env.erase("AWS_ACCESS_KEY_ID");
  // Only the region matters here. No access key is given, so creds is not examined; config is set
  // as soon as GetConfig succeeds, whatever Retrieve returns.
  Outcome out = Resolve(env, Type("keys"));
  ASSERT_NE(out.config, nullptr);
  EXPECT_EQ(out.config->region, "eu-west-1");
  // The environment's region outranks the one of the default profile, which is still eu-west-1 in
  // the file.
  env["AWS_REGION"] = "sa-east-1";
  EXPECT_EQ(Resolve(env, Type("keys")).config->region, "sa-east-1");
}

TEST(CredentialChainTest, BadFilesAndEndpoints) {
  testing::FakeAWS aws;
  TempDir dir;
  // The second line has no equals sign, and its text contains "canary" so that the loop below can
  // check that the parser reports the line number without quoting the line.
  std::string malformed =
      dir.Write("malformed", "[default]\naws_secret_access_key canary-secret-value\n");
  std::string unreadable = dir.Write("unreadable", "[default]\n");
  // Takes away all permissions, so that opening the file fails although it exists.
  chmod(unreadable.c_str(), 0);
  std::string empty_token = dir.Write("empty-token", "");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // When set, the case runs with the "credentials" type and this file; when empty, it runs
    // through the default chain.
    std::string credentials_path;
    std::string want;
  } cases[] = {
      {"malformed file",
       {{"AWS_SHARED_CREDENTIALS_FILE", malformed}},
       "",
       "line 2: expected key = value"},
      {"missing explicit file", {}, dir.path() + "/nope", "cannot read shared AWS file"},
      {"web identity without role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", empty_token}},
       "",
       "AWS_ROLE_ARN is not"},
      {"empty web identity token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", empty_token},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
        {"AWS_ENDPOINT_URL_STS", aws.url()}},
       "",
       "is empty"},
      {"container host not allowed",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"},
        {"AWS_EC2_METADATA_DISABLED", "true"}},
       "",
       "is not allowed"},
      {"container token refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws.url() + "/container-credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "canary-wrong-token"}},
       "",
       "status 401"},
      {"metadata disabled",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "",
       "EC2 instance metadata is disabled"},
  };
  // Set before any case runs. From here on the fake refuses container requests with another token,
  // which gives the 401 expected above.
  aws.container_token = "right-token";
  // Root can read a file whatever its mode, so the check would fail there and is skipped.
  if (getuid() != 0) {
    Outcome out = Resolve({{"AWS_SHARED_CREDENTIALS_FILE", unreadable}}, Type("default"));
    ASSERT_FALSE(out.creds.ok());
    EXPECT_NE(out.creds.error().Message().find("cannot read shared AWS file"), std::string::npos);
  }
  for (const auto& c : cases) {
    Settings s = Type(c.credentials_path.empty() ? "default" : "credentials");
    s.credentials_path = c.credentials_path;
    Outcome out = Resolve(c.env, s);
    ASSERT_FALSE(out.creds.ok()) << c.name;
    const std::string& msg = out.creds.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    // Covers both planted values: the secret in the malformed file and the refused container
    // token.
    EXPECT_EQ(msg.find("canary"), std::string::npos) << c.name << ": " << msg;
  }
  // The container token from a file is read at each fetch and sent as Authorization.
  std::string token_file = dir.Write("container-token", "right-token\n");
  // The token file wins over the token variable: "ignored" would be refused with 401. The newline
  // at the end of the file must be dropped as well, or the token would not match.
  Outcome ok =
      Resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws.url() + "/container-credentials"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"}},
              Type("default"));
  ASSERT_TRUE(ok.creds.ok()) << ok.creds.error().Message();
  // The number 1 shows that this is the first set the container endpoint issued; the refused
  // request above did not use one up.
  EXPECT_EQ(ok.creds->session_token, "token-CT1");
}

TEST(CredentialChainTest, InstanceMetadataThatNeverAnswersTimesOut) {
  testing::FakeAWS aws;
  aws.imds_stall = true;
  // A steady clock is used because a change of the system time during the wait would distort the
  // measured duration.
  auto start = std::chrono::steady_clock::now();
  Outcome out = Resolve({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws.url()}}, Type("ec2_iam_role"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.creds.ok());
  EXPECT_NE(out.creds.error().Message().find("EC2 instance metadata"), std::string::npos)
      << out.creds.error().Message();
  EXPECT_TRUE(config::HasErrorSource(out.creds.error(), config::kErrorSourceDownstream));
  // An upper bound on the whole attempt, retries included; raising the metadata timeouts beyond it
  // breaks this test.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SharedFileTest, ParsesSectionsAndSubKeys) {
  // The input packs several rules together: a leading byte order mark is skipped, spaces around a
  // profile name are trimmed, and keys are lower-cased. An indented line under an empty "s3 ="
  // becomes the key "s3.max_concurrent_requests".
  auto parsed = ParseSharedFile(
      "\xEF\xBB\xBF[default]\nregion=us-east-1\ns3 =\n  max_concurrent_requests = 10\n"
      "[profile  dev ]\nAWS_Access_Key_ID = A\n; comment\n[sso-session corp]\nsso_region = x\n"
      "[notaprofile]\nx = y\n",
      SharedFileKind::kConfig, "config");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ((*parsed)["default"]["region"], "us-east-1");
  EXPECT_EQ((*parsed)["default"]["s3.max_concurrent_requests"], "10");
  EXPECT_EQ((*parsed)["dev"]["aws_access_key_id"], "A");
  // Headings of this kind keep their full text as the map key, so a session called corp cannot
  // collide with a profile called corp.
  EXPECT_EQ((*parsed)["sso-session corp"]["sso_region"], "x");
  // A heading without the "profile" prefix gives no settings in a config file. The [] lookup
  // creates a missing entry, so this passes whether the section was dropped or kept empty.
  EXPECT_TRUE((*parsed)["notaprofile"].empty());
  // In order: a key before any section, an unclosed heading, an empty section name, and a line
  // without a key.
  for (std::string bad : {"x = 1\n", "[default\n", "[]\n", "[default]\n= v\n"}) {
    EXPECT_FALSE(ParseSharedFile(bad, SharedFileKind::kCredentials, "f").ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnix::aws

namespace tarnix::aws {
namespace {

TEST(AWSTimeTest, ExpiryTimes) {
  auto t = ParseAWSTime("2024-05-01T12:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(base::UnixNanos(*t), 1714564800LL * 1000000000LL);
  // The offset is subtracted: 14:00:00.5 at +02:00 is 12:00:00.5 UTC, the instant above plus
  // 500,000,000 nanoseconds.
  EXPECT_EQ(base::UnixNanos(*ParseAWSTime("2024-05-01T14:00:00.5+02:00")),
            1714564800LL * 1000000000LL + 500000000LL);
  // Refused are an empty text, a date alone, month 13, a time without a zone, and a decimal point
  // without digits. The year 9999 is well formed but lies beyond a signed 64-bit count of
  // nanoseconds since 1970, which ends in 2262.
  for (std::string bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T12:00:00",
                          "9999-01-01T00:00:00Z", "2024-05-01T12:00:00.Z"}) {
    EXPECT_FALSE(ParseAWSTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnix::aws
