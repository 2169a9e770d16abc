// A small client of the AWS Security Token Service (query API over HTTPS POST): AssumeRole,
// signed with the caller's credentials, and AssumeRoleWithWebIdentity, unsigned. Also the
// credentials providers built on them. Error replies become downstream errors carrying STS's
// code and message; no secret (keys, tokens) ever enters an error text.
//
// Thread-safety: clients and providers are immutable after construction and may serve
// concurrent calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/signer.h"
#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"

namespace tarnix::aws {

struct STSClientOptions {
  // "https://sts.us-east-1.amazonaws.com" or a configured endpoint URL.
  std::string endpoint;
  std::string signing_region;
  httpclient::ClientSharedPtr http_client;
  std::string user_agent;
  // Credentials that sign AssumeRole (not needed for AssumeRoleWithWebIdentity).
  CredentialsProviderSharedPtr credentials;
  ClockFunc clock;
};

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  std::string external_id;
  std::optional<base::Duration> duration;
  // AssumeRoleWithWebIdentity only.
  std::string web_identity_token;
};

class STSClient {
 public:
  explicit STSClient(STSClientOptions options);

  base::Result<Credentials> AssumeRole(const base::Context& ctx, const AssumeRoleInput& in) const;
  base::Result<Credentials> AssumeRoleWithWebIdentity(const base::Context& ctx,
                                                      const AssumeRoleInput& in) const;
  const STSClientOptions& options() const { return options_; }

 private:
  base::Result<Credentials> Call(const base::Context& ctx, std::string_view action,
                                 const AssumeRoleInput& in, bool sign) const;

  STSClientOptions options_;
  Signer signer_;
};
using STSClientConstSharedPtr = std::shared_ptr<const STSClient>;

// Checks the form arn:<partition>:iam::<12-digit account>:role/<name>; the error names the
// ARN and what is wrong.
base::Error ValidateRoleARN(const std::string& arn);

// Credentials of `in.role_arn`, assumed with the client's credentials at every Retrieve (wrap
// it in a credentials cache). An empty session name becomes "tarnix-<unix milliseconds>".
CredentialsProviderSharedPtr NewAssumeRoleProvider(STSClientConstSharedPtr sts, AssumeRoleInput in);
// Credentials of `in.role_arn` for the web identity token read from `token_file` at every
// Retrieve.
CredentialsProviderSharedPtr NewWebIdentityProvider(STSClientConstSharedPtr sts, AssumeRoleInput in,
                                                    std::string token_file);

}  // namespace tarnix::aws
