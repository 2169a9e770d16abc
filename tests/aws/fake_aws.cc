/*
 * Serves STS, instance metadata and container credential requests from one server, whose callback
 * passes each request to Handle. Handle chooses the service by method and path, and within a
 * service the order of its checks decides which calls are counted and which are refused first. A
 * successful credential reply takes its number from a counter raised beforehand, and the key,
 * secret and token are built from that number and a short kind, so a test can tell which call
 * issued what it holds. Details of the latest requests are copied under mu_, so tests can read
 * them while requests are being served.
 */
#include "aws/fake_aws.h"

#include <ctime>

#include "httpclient/http.h"

namespace tarnix::aws::testing {

using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;

// The result is UTC to the whole second, such as 2015-08-30T12:36:00Z. gmtime_r fills the local
// tm, so concurrent callers share no static buffer.
std::string AWSTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

FakeAWS::FakeAWS() {
  server_ = std::make_unique<tarnix::testing::TestServer>(
      [this](const ServerRequest& req) { return Handle(req); });
}

// Handle uses this object's mutex, counters and strings, so the server stops while they all still
// exist.
FakeAWS::~FakeAWS() { server_->Stop(); }

std::string FakeAWS::IssuedKey(const std::string& kind, int n) {
  return "ASIAFAKE" + kind + std::to_string(n);
}

std::map<std::string, std::string> FakeAWS::LastSTSParams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_params_;
}

std::string FakeAWS::LastSTSAuthorization() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_auth_;
}

std::string FakeAWS::LastUserAgent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_ua_;
}

// The action names both wrapper elements: AssumeRole gives AssumeRoleResponse around
// AssumeRoleResult. The expiry counts from the system clock, not from a clock a test has shifted.
std::string FakeAWS::CredentialsXML(const std::string& action, const std::string& kind,
                                    int n) const {
  auto exp = std::chrono::system_clock::now() + std::chrono::seconds(lifetime_seconds.load());
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <" +
         action + "Result>\n    <Credentials>\n      <AccessKeyId>" + IssuedKey(kind, n) +
         "</AccessKeyId>\n      <SecretAccessKey>secret-" + kind + std::to_string(n) +
         "</SecretAccessKey>\n      <SessionToken>token-" + kind + std::to_string(n) +
         "</SessionToken>\n      <Expiration>" + AWSTime(exp) +
         "</Expiration>\n    </Credentials>\n    <AssumedRoleUser>\n      "
         "<Arn>arn:aws:sts::123456789012:assumed-role/r/s</Arn>\n      "
         "<AssumedRoleId>AROA:s</AssumedRoleId>\n    </AssumedRoleUser>\n  </" +
         action + "Result>\n  <ResponseMetadata>\n    <RequestId>rid-" + std::to_string(n) +
         "</RequestId>\n  </ResponseMetadata>\n</" + action + "Response>\n";
}

std::string FakeAWS::CredentialsJSON(const std::string& kind, int n) const {
  auto exp = std::chrono::system_clock::now() + std::chrono::seconds(lifetime_seconds.load());
  return "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"" + IssuedKey(kind, n) +
         "\",\"SecretAccessKey\":\"secret-" + kind + std::to_string(n) + "\",\"Token\":\"token-" +
         kind + std::to_string(n) + "\",\"Expiration\":\"" + AWSTime(exp) + "\"}";
}

Reply FakeAWS::Handle(const ServerRequest& req) {
  Reply r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_ua_ = req.Header("User-Agent");
  }
  // STS query API.
  if (req.method == "POST" && req.path == "/") {
    auto form = httpclient::ParseQuery(req.body);
    std::map<std::string, std::string> params;
    if (form.ok()) {
      // Only the first value of a repeated key is kept. A body that does not parse leaves the map
      // empty and ends as InvalidAction below.
      for (const auto& [k, v] : form->map()) params[k] = v.empty() ? "" : v[0];
    }
    {
      // Recorded before the action is checked, so refused calls can be inspected too.
      std::lock_guard<std::mutex> lock(mu_);
      last_params_ = params;
      last_auth_ = req.Header("Authorization");
    }
    std::string action = params["Action"];
    int n = 0;
    if (action == "AssumeRole") {
      n = ++assume_role_calls;
    } else if (action == "AssumeRoleWithWebIdentity") {
      n = ++web_identity_calls;
    } else {
      r.status = 400;
      r.body =
          "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidAction</Code>"
          "<Message>unknown action</Message></Error><RequestId>x</RequestId></ErrorResponse>";
      return r;
    }
    // This comes after counting, so calls answered with a set failure still count. Status 200 also
    // takes this branch, which lets a test send a malformed body as a success.
    if (sts_status.load() != 0) {
      r.status = sts_status.load();
      r.body = sts_body;
      r.headers = {{"Content-Type", "text/xml"}};
      return r;
    }
    // Only the presence of a signature is checked, and only for AssumeRole; a web identity call
    // may come unsigned.
    if (action == "AssumeRole" && req.Header("Authorization").empty()) {
      r.status = 403;
      r.body =
          "<ErrorResponse><Error><Type>Sender</Type><Code>MissingAuthenticationToken</Code>"
          "<Message>Request is missing Authentication Token</Message></Error>"
          "<RequestId>y</RequestId></ErrorResponse>";
      return r;
    }
    r.headers = {{"Content-Type", "text/xml"}};
    r.body = CredentialsXML(action, action == "AssumeRole" ? "AR" : "WI", n);
    return r;
  }
  // Instance metadata, version 2.
  if (req.path.starts_with("/latest/")) {
    if (imds_stall.load()) {
      r.stall_before_headers = true;
      return r;
    }
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      ++imds_token_calls;
      if (req.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        r.status = 400;
        return r;
      }
      r.body = "imds-session-token";
      return r;
    }
    // The token request was answered above, so it needs no token itself.
    if (imds_require_token.load() &&
        req.Header("X-aws-ec2-metadata-token") != "imds-session-token") {
      r.status = 401;
      return r;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/") {
      // The role name ends in a newline, which a caller must strip before appending it to the
      // path, or the exact match below fails.
      r.body = imds_role + "\n";
      return r;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/" + imds_role) {
      int n = ++imds_credential_calls;
      r.body = CredentialsJSON("EC", n);
      return r;
    }
    if (req.path == "/latest/meta-data/placement/region") {
      r.body = "eu-central-1";
      return r;
    }
    r.status = 404;
    return r;
  }
  // Container credentials.
  if (req.path == "/container-credentials") {
    if (!container_token.empty() && req.Header("Authorization") != container_token) {
      r.status = 401;
      r.body = "{\"code\":\"AccessDenied\",\"message\":\"bad token\"}";
      return r;
    }
    int n = ++container_calls;
    r.body = CredentialsJSON("CT", n);
    return r;
  }
  r.status = 404;
  return r;
}

}  // namespace tarnix::aws::testing
