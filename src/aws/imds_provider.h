// The EC2 instance metadata service (IMDSv2): a session token from PUT /latest/api/token,
// then the instance role's name and credentials under
// /latest/meta-data/iam/security-credentials/, and the instance's region. The endpoint is
// AWS_EC2_METADATA_SERVICE_ENDPOINT or http://169.254.169.254; AWS_EC2_METADATA_DISABLED=true
// turns it off; each request is bounded by a short time-out (1 s, or
// AWS_METADATA_SERVICE_TIMEOUT seconds). Thread-safe: the session token is guarded by a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "httpclient/client.h"

namespace tarnix::aws {

class IMDSClient {
 public:
  IMDSClient(EnvironmentConstSharedPtr env, httpclient::ClientSharedPtr client,
             std::string user_agent);

  bool Disabled() const;
  // The text under /latest/meta-data/<path>.
  base::Result<std::string> GetMetadata(const base::Context& ctx, const std::string& path);
  base::Result<std::string> Region(const base::Context& ctx);
  base::Result<Credentials> RoleCredentials(const base::Context& ctx);

 private:
  base::Result<std::string> Token(const base::Context& ctx);

  EnvironmentConstSharedPtr env_;
  httpclient::ClientSharedPtr client_;
  std::string user_agent_;
  std::string endpoint_;
  base::Duration timeout_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string token_;
  base::Time token_expires_{};
  bool v1_fallback_ = false;
};
using IMDSClientSharedPtr = std::shared_ptr<IMDSClient>;

CredentialsProviderSharedPtr NewEC2RoleCredsProvider(IMDSClientSharedPtr imds);

}  // namespace tarnix::aws
