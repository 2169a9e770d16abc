/*
 * Reads the instance's region and role credentials from the EC2 metadata endpoint over HTTP.
 * Region and RoleCredentials both go through GetMetadata, which first checks Disabled, then asks
 * Token for a session token and sends the GET with it. The token, its expiry and the switch to
 * token-less requests are shared by concurrent callers under mu_, which is not held during an HTTP
 * exchange. Failures are passed through config::DownstreamError, and EC2RoleProvider adapts the
 * client to the CredentialsProvider interface.
 */
#include "aws/imds_provider.h"

#include "aws/metadata_http.h"
#include "base/json.h"
#include "config/config.h"
#include "config/error_source.h"

namespace tarnix::aws {
namespace {

constexpr int kTokenTTLSeconds = 21600;

base::Error Fail(const std::string& what) {
  return config::DownstreamError(base::Error::New("EC2 instance metadata: " + what));
}

}  // namespace

IMDSClient::IMDSClient(EnvironmentConstSharedPtr env, httpclient::ClientSharedPtr client,
                       std::string user_agent)
    : env_(std::move(env)), client_(std::move(client)), user_agent_(std::move(user_agent)) {
  // Trailing slashes are stripped once the endpoint is chosen, because the request paths appended
  // to it begin with a slash of their own.
  endpoint_ = env_->Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) {
    std::string mode = env_->Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    endpoint_ =
        (mode == "IPv6" || mode == "ipv6") ? "http://[fd00:ec2::254]" : "http://169.254.169.254";
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  timeout_ = std::chrono::seconds(1);
  // A value outside 1 to 60, or one that doesn't parse, leaves the one-second default: "5" gives
  // five seconds, "0" and "61" give one.
  if (auto t = config::ParseDecimalInt64(env_->Get("AWS_METADATA_SERVICE_TIMEOUT"));
      t && *t > 0 && *t <= 60) {
    timeout_ = std::chrono::seconds(*t);
  }
}

bool IMDSClient::Disabled() const {
  std::string v = env_->Get("AWS_EC2_METADATA_DISABLED");
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

base::Result<std::string> IMDSClient::Token(const base::Context& ctx) {
  {
    // The lock covers just the cached state, so a slow PUT doesn't block other callers. Two
    // callers that find no valid token may each request one, and the later reply replaces the
    // earlier.
    std::lock_guard<std::mutex> lock(mu_);
    // An empty string is a successful result that tells GetMetadata to send no token header. The
    // flag is not reset, so a client that has fallen back stays so for its lifetime.
    if (v1_fallback_) return std::string();
    if (!token_.empty() && base::Now() < token_expires_) return token_;
  }
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTTLSeconds)}};
  if (!user_agent_.empty()) headers.emplace_back("User-Agent", user_agent_);
  auto reply =
      MetadataExchange(client_, ctx, "PUT", endpoint_ + "/latest/api/token", headers, timeout_);
  if (!reply.ok()) {
    return config::DownstreamError(
        errors::Errorf("EC2 instance metadata: token request failed: %w", reply.error()));
  }
  if (reply->status == 200 && !reply->body.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = reply->body;
    // Counted as expired 60 seconds early, after 21540 of the 21600 seconds asked for, so a token
    // about to lapse is not sent.
    token_expires_ = base::Now() + std::chrono::seconds(kTokenTTLSeconds - 60);
    return token_;
  }
  std::string v1_disabled = env_->Get("AWS_EC2_METADATA_V1_DISABLED");
  // Only 404 and 405 are taken to mean that the endpoint has no token support. Another status,
  // such as 403, or a 200 with an empty body is an error and changes no state.
  if ((reply->status == 404 || reply->status == 405) && v1_disabled != "true") {
    std::lock_guard<std::mutex> lock(mu_);
    v1_fallback_ = true;
    return std::string();
  }
  return Fail(base::Sprintf("token request answered with status %d", reply->status));
}

base::Result<std::string> IMDSClient::GetMetadata(const base::Context& ctx,
                                                  const std::string& path) {
  if (Disabled()) return Fail("disabled by AWS_EC2_METADATA_DISABLED");
  TARNIX_ASSIGN_OR_RETURN(std::string token, Token(ctx));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("X-aws-ec2-metadata-token", token);
  if (!user_agent_.empty()) headers.emplace_back("User-Agent", user_agent_);
  auto reply = MetadataExchange(client_, ctx, "GET", endpoint_ + "/latest/meta-data/" + path,
                                headers, timeout_);
  if (!reply.ok()) {
    return config::DownstreamError(
        errors::Errorf("EC2 instance metadata: request failed: %w", reply.error()));
  }
  // The rejected token is dropped so that the next call requests a new one. This call isn't
  // repeated and still returns the 401 as an error below.
  if (reply->status == 401) {
    std::lock_guard<std::mutex> lock(mu_);
    token_.clear();
  }
  if (reply->status != 200) {
    return Fail(base::Sprintf("%s answered with status %d", base::Quote(path), reply->status));
  }
  return reply->body;
}

base::Result<std::string> IMDSClient::Region(const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(std::string region, GetMetadata(ctx, "placement/region"));
  while (!region.empty() && (region.back() == '\n' || region.back() == ' ')) region.pop_back();
  if (region.empty()) return Fail("empty region");
  return region;
}

base::Result<Credentials> IMDSClient::RoleCredentials(const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(std::string roles, GetMetadata(ctx, "iam/security-credentials/"));
  // The listing has one name per line and the first is used: "role-a\nrole-b" gives "role-a".
  // Without a newline, find returns npos and substr keeps the whole text.
  std::string role = roles.substr(0, roles.find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) return Fail("the instance has no IAM role");
  TARNIX_ASSIGN_OR_RETURN(std::string doc, GetMetadata(ctx, "iam/security-credentials/" + role));
  auto j = base::ParseJSON(doc);
  // A document can arrive with status 200 and still report a failure in its "Code" field. Checking
  // it first puts that code in the error instead of a complaint about a missing key. A document
  // without "Code" goes on to the parser.
  if (j.ok() && j->is_object()) {
    auto code = j->find("Code");
    if (code != j->end() && code->is_string() && code->get<std::string>() != "Success") {
      return Fail("credentials of role " + base::Quote(role) +
                  " not available: " + code->get<std::string>());
    }
  }
  auto c = ParseCredentialsJSON(doc, "EC2RoleProvider");
  if (!c.ok()) return Fail("credentials of role " + base::Quote(role) + ": " + c.error().Message());
  return c;
}

namespace {

class EC2RoleProvider : public CredentialsProvider {
 public:
  explicit EC2RoleProvider(IMDSClientSharedPtr imds) : imds_(std::move(imds)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    return imds_->RoleCredentials(ctx);
  }

 private:
  IMDSClientSharedPtr imds_;
};

}  // namespace

// Providers built on the same client share its cached session token.
CredentialsProviderSharedPtr NewEC2RoleCredsProvider(IMDSClientSharedPtr imds) {
  return std::make_shared<EC2RoleProvider>(std::move(imds));
}

}  // namespace tarnix::aws
