// The signing middleware end to end: requests through the client chain to a loopback server,
// with credentials from a loopback STS; credentials are reused across requests and calls of
// one data source instance and refreshed once near expiry; the request's own headers and body
// survive signing; policy and credential failures stop the request with a downstream error.
#include "aws/sigv4_middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aws/fake_aws.h"
#include "config/config.h"
#include "config/error_source.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"

namespace tarnix::aws {
namespace {

using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;

struct Fixture {
  testing::FakeAWS aws;
  TestServer prom{[](const ServerRequest&) {
    Reply r;
    r.body = "{\"status\":\"success\"}";
    return r;
  }};
  // Seconds added to the real time. It is atomic because request threads read it through the clock
  // lambdas.
  std::atomic<int64_t> clock_offset_s{0};
  ConfigProviderSharedPtr provider;

  explicit Fixture(std::map<std::string, std::string> env = {}) {
    // These two entries replace whatever the caller put in env, so STS calls go to the loopback
    // server and the instance metadata source stays off.
    env["AWS_ENDPOINT_URL_STS"] = aws.url();
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    ConfigProviderOptions o;
    o.env = MapEnvironment(env);
    // The middleware made in CallContext reads the same shifted clock, so expiry checks and
    // signing dates move together.
    o.clock = [this] { return base::Now() + std::chrono::seconds(clock_offset_s.load()); };
    provider = NewConfigProvider(o);
  }

  httpclient::Options Options(httpclient::SigV4Config v) const {
    httpclient::Options opts;
    opts.sigv4 = v;
    return opts;
  }

  // A call context as the data source object makes it: the host configuration and the
  // contextual signing middleware of the instance's provider.
  base::Context CallContext(config::ConfigMap host = {}) const {
    base::Context ctx =
        config::ContextWithOrvellaConfig(base::Context(), config::OrvellaCfg(std::move(host)));
    // Each context gets a new middleware, but all of them share the fixture's provider.
    // Credentials can therefore be reused between calls only through that provider.
    SigV4MiddlewareOptions mo;
    mo.provider = provider;
    mo.clock = [this] { return base::Now() + std::chrono::seconds(clock_offset_s.load()); };
    return httpclient::WithContextualMiddleware(ctx, {NewSigV4Middleware(mo)});
  }
};

// Two sets of credentials are in play: the access key here signs the AssumeRole call, and the
// credentials that call returns sign the queries.
httpclient::SigV4Config AssumeRoleConfig() {
  httpclient::SigV4Config v;
  v.auth_type = "keys";
  v.access_key = "AKIDSOURCE";
  v.secret_key = "source-secret";
  v.assume_role_arn = "arn:aws:iam::123456789012:role/prometheus-reader";
  v.external_id = "ext-42";
  v.region = "us-east-1";
  v.service = "aps";
  return v;
}

TEST(SigV4MiddlewareTest, ConcurrentCallsShareOneAssumeRoleAndRefreshOnceNearExpiry) {
  Fixture f;
  auto client = httpclient::New(f.Options(AssumeRoleConfig()));
  ASSERT_TRUE(client.ok());
  // The threads only count failures, and the total is checked after they have been joined. A
  // failed request skips the close, as it may have no response to close.
  std::atomic<int> failures{0};
  auto run_calls = [&] {
    std::vector<std::thread> calls;
    for (int call = 0; call < 20; ++call) {
      calls.emplace_back([&] {
        // Each thread stands for one call with its own context, and its ten requests reuse that
        // context. Sharing across the threads is thus tested as well as sharing within a call.
        base::Context ctx = f.CallContext();
        for (int i = 0; i < 10; ++i) {
          auto resp = (*client)->Get(ctx, f.prom.url() + "/api/v1/query?query=up");
          if (!resp.ok() || (*resp)->status_code != 200) {
            ++failures;
            continue;
          }
          (void)(*resp)->body->Close();
        }
      });
    }
    for (auto& t : calls) t.join();
  };
  run_calls();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f.aws.assume_role_calls.load(), 1);
  // Twenty calls of ten requests make 200, so no request was dropped or sent twice while the
  // single AssumeRole was under way.
  EXPECT_EQ(f.prom.requests(), 200);

  // STS got the role, the external ID, the session duration and a signature by the source key.
  auto params = f.aws.LastSTSParams();
  EXPECT_EQ(params["RoleArn"], "arn:aws:iam::123456789012:role/prometheus-reader");
  EXPECT_EQ(params["ExternalId"], "ext-42");
  EXPECT_EQ(params["DurationSeconds"], "900");
  EXPECT_NE(f.aws.LastSTSAuthorization().find("Credential=AKIDSOURCE/"), std::string::npos);

  // Queries are signed with the assumed credentials.
  ServerRequest last = f.prom.last();
  // The fake numbers its keys by call, so the first AssumeRole yields ASIAFAKEAR1 and the token
  // token-AR1.
  EXPECT_NE(last.Header("Authorization").find("Credential=" + testing::FakeAWS::IssuedKey("AR", 1)),
            std::string::npos);
  EXPECT_EQ(last.Header("X-Amz-Security-Token"), "token-AR1");

  // Within five minutes of the expiry the credentials are fetched again, once.
  f.clock_offset_s = 3600 - 4 * 60;
  run_calls();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f.aws.assume_role_calls.load(), 2);
  // The token of the second issue shows that the new credentials were put to use, not merely
  // fetched.
  EXPECT_EQ(f.prom.last().Header("X-Amz-Security-Token"), "token-AR2");
}

TEST(SigV4MiddlewareTest, RequestHeadersAndBodySurviveSigning) {
  Fixture f;
  httpclient::SigV4Config v;
  v.auth_type = "keys";
  v.access_key = "AKID";
  v.secret_key = "secret";
  v.session_token = "session";
  v.region = "eu-west-1";
  v.service = "aps";
  httpclient::Options opts = f.Options(v);
  // Basic authentication and signing both want the Authorization header, so this request shows
  // which one wins and whether the other signing headers are still added.
  opts.basic_auth = httpclient::BasicAuthOptions{"user", "pw"};
  opts.header.Set("X-Custom", "c");
  auto client = httpclient::New(opts);
  ASSERT_TRUE(client.ok());
  auto resp = (*client)->Post(f.CallContext(), f.prom.url() + "/api/v1/query",
                              "application/x-www-form-urlencoded", "query=up&time=1");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  (void)(*resp)->body->Close();
  ServerRequest got = f.prom.last();
  EXPECT_EQ(got.body, "query=up&time=1");
  EXPECT_EQ(got.Header("X-Custom"), "c");
  EXPECT_FALSE(got.Header("User-Agent").empty());
  // Basic authentication set earlier in the chain keeps its header.
  EXPECT_EQ(got.Header("Authorization").rfind("Basic ", 0), 0u);
  EXPECT_EQ(got.Header("X-Amz-Security-Token"), "session");
  EXPECT_FALSE(got.Header("X-Amz-Date").empty());
  // The payload hash header belongs to S3 requests, and this service is aps.
  EXPECT_FALSE(got.HasHeader("X-Amz-Content-Sha256"));
}

// The same request is signed for two services, since S3 differs in sending the payload hash as a
// signed header. No session token is set, so none appears in either expected list.
TEST(SigV4MiddlewareTest, SignedHeadersAndS3PayloadHeader) {
  Fixture f;
  httpclient::SigV4Config v;
  v.auth_type = "keys";
  v.access_key = "AKID";
  v.secret_key = "secret";
  v.region = "us-east-1";
  for (std::string service : {"aps", "s3"}) {
    v.service = service;
    httpclient::Options opts = f.Options(v);
    opts.header.Set("X-Custom", "c");
    auto client = httpclient::New(opts);
    ASSERT_TRUE(client.ok());
    auto resp = (*client)->Get(f.CallContext(), f.prom.url() + "/a%20b/c?x=1");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    (void)(*resp)->body->Close();
    ServerRequest got = f.prom.last();
    std::string auth = got.Header("Authorization");
    EXPECT_NE(auth.find("/" + service + "/aws4_request"), std::string::npos) << auth;
    // The closing comma is part of the expected text and pins the end of the list, so a further
    // signed header after x-amz-date would fail the test. X-Custom is sent but stays out of the
    // list.
    std::string signed_headers = service == "s3"
                                     ? "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                                     : "SignedHeaders=host;x-amz-date,";
    EXPECT_NE(auth.find(signed_headers), std::string::npos) << auth;
    EXPECT_EQ(got.Header("X-Custom"), "c");
    if (service == "s3") {
      // A GET has no body, so the header carries the hash of empty input.
      EXPECT_EQ(got.Header("X-Amz-Content-Sha256"), kEmptyPayloadHash);
    } else {
      EXPECT_FALSE(got.HasHeader("X-Amz-Content-Sha256"));
    }
  }
}

// The context still brings the signing middleware; only the client's sigv4 options are absent, and
// that alone must turn signing off.
TEST(SigV4MiddlewareTest, WithoutSigV4OptionsRequestsPassUnsigned) {
  Fixture f;
  auto client = httpclient::New(httpclient::Options());
  ASSERT_TRUE(client.ok());
  auto resp = (*client)->Get(f.CallContext(), f.prom.url() + "/api/v1/query?query=up");
  ASSERT_TRUE(resp.ok());
  (void)(*resp)->body->Close();
  EXPECT_FALSE(f.prom.last().HasHeader("Authorization"));
  EXPECT_FALSE(f.prom.last().HasHeader("X-Amz-Date"));
}

TEST(SigV4MiddlewareTest, FailuresStopTheRequestAsDownstreamErrors) {
  struct Case {
    std::string name;
    httpclient::SigV4Config sigv4;
    config::ConfigMap host;
    // Zero lets the fake issue credentials as usual; another value makes it answer with this
    // status and sts_body.
    int sts_status;
    std::string sts_body;
    std::string want;
  };
  httpclient::SigV4Config keys;
  keys.auth_type = "keys";
  keys.access_key = "AKID";
  // Both secrets contain the word canary, so one search of the error message below finds a leak of
  // either.
  keys.secret_key = "canary-secret-key";
  keys.session_token = "canary-session-token";
  keys.region = "us-east-1";
  httpclient::SigV4Config role = keys;
  role.assume_role_arn = "arn:aws:iam::123456789012:role/r";
  httpclient::SigV4Config bad_arn = keys;
  // The account has five digits instead of twelve, so the ARN is refused.
  bad_arn.assume_role_arn = "arn:aws:iam::12345:role/r";
  httpclient::SigV4Config unknown = keys;
  // The host configuration of this case allows "magic", so the request passes the policy check and
  // fails on the unknown type itself.
  unknown.auth_type = "magic";
  std::vector<Case> cases = {
      {"not allowed",
       keys,
       {{"AWS_AUTH_AllowedAuthProviders", "default"}},
       0,
       "",
       "trying to use non-allowed auth method keys"},
      {"assume role disabled",
       role,
       {{"AWS_AUTH_AssumeRoleEnabled", "false"}},
       0,
       "",
       "trying to use assume role but it is disabled in orvella config"},
      {"unknown type",
       unknown,
       {{"AWS_AUTH_AllowedAuthProviders", "magic"}},
       0,
       "",
       "unknown auth type: magic"},
      {"malformed ARN", bad_arn, {}, 0, "", "the account is not 12 digits"},
      {"STS denies",
       role,
       {},
       403,
       "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender"
       "</Type><Code>AccessDenied</Code><Message>User is not authorized to perform: "
       "sts:AssumeRole</Message></Error><RequestId>r-1</RequestId></ErrorResponse>",
       "status 403, AccessDenied: User is not authorized to perform: sts:AssumeRole"},
      {"STS garbage", role, {}, 200, "<html>not sts", "the reply is not an XML document"},
      {"STS error echoing the secret",
       role,
       {},
       400,
       "<ErrorResponse><Error><Code>Bad</Code><Message>got canary-secret-key and "
       "canary-session-token</Message></Error></ErrorResponse>",
       "status 400, Bad: got [redacted] and [redacted]"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case means no credentials carry over from an earlier one and the
    // request count starts at zero.
    Fixture f;
    f.aws.sts_status = c.sts_status;
    f.aws.sts_body = c.sts_body;
    auto client = httpclient::New(f.Options(c.sigv4));
    ASSERT_TRUE(client.ok());
    auto resp = (*client)->Get(f.CallContext(c.host), f.prom.url() + "/api/v1/query?query=up");
    ASSERT_FALSE(resp.ok()) << c.name;
    const std::string& msg = resp.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_TRUE(config::HasErrorSource(resp.error(), config::kErrorSourceDownstream)) << c.name;
    EXPECT_EQ(msg.find("canary"), std::string::npos) << c.name << ": " << msg;
    // The data source must have seen nothing: a request that cannot be signed is stopped, not sent
    // unsigned.
    EXPECT_EQ(f.prom.requests(), 0) << c.name;
  }
}

}  // namespace
}  // namespace tarnix::aws
