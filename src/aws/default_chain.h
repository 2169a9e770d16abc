// The default credential chain, in this order: access keys in the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN); web identity
// (AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME, through STS
// AssumeRoleWithWebIdentity); the selected profile of the shared files (keys, role_arn with
// source_profile or credential_source, web_identity_token_file); container credentials; EC2
// instance metadata. A profile of a kind this program does not support (SSO, credential
// processes) fails naming the profile and what is missing, and never falls through to other
// credentials. Resolution happens when a configuration is loaded; the providers it returns
// are thread-safe.
#pragma once

#include <string>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "aws/shared_config.h"
#include "base/result.h"
#include "httpclient/client.h"

namespace tarnix::aws {

struct ChainInput {
  EnvironmentConstSharedPtr env;
  const SharedFiles* files = nullptr;
  httpclient::ClientSharedPtr http_client;
  std::string user_agent;
  // The region of the loaded configuration ("" when none).
  std::string region;
  bool use_fips = false;
  std::string base_endpoint;
  std::string profile;
  // The profile was chosen explicitly: it must exist and hold credentials.
  bool profile_explicit = false;
  base::Duration expiry_window = std::chrono::minutes(5);
  ClockFunc clock;
};

// The provider of the chain (temporary credentials wrapped in a credentials cache).
base::Result<CredentialsProviderSharedPtr> ResolveCredentialChain(const ChainInput& in);

}  // namespace tarnix::aws
