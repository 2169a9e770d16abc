// The AWS configuration provider: for a data source's Settings it checks the operator's policy
// (allowed authentication types, role assumption), then builds the AWS configuration
// (region, endpoints, HTTP client, user agent and the credentials provider of the
// authentication type, optionally wrapped in an STS role assumption) and keeps it in a cache
// keyed by Settings::Hash. Temporary credentials are cached inside the configuration until
// shortly before they expire, so one provider kept per data source instance reuses them
// across requests.
//
// Thread-safety: GetConfig may run on many threads at once. The cache is guarded by a mutex;
// a miss builds under a per-provider build lock, so concurrent requests for one key build the
// configuration (and its credentials cache) once.
#pragma once

#include <memory>
#include <string>

#include "aws/auth_settings.h"
#include "aws/config.h"
#include "aws/environment.h"
#include "base/context.h"
#include "base/format.h"
#include "base/result.h"

namespace tarnix::aws {

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The configuration of `settings` under the policy of the host configuration in `ctx`.
  // Policy violations and unknown types are downstream errors.
  virtual base::Result<ConfigConstSharedPtr> GetConfig(const base::Context& ctx,
                                                       const Settings& settings) = 0;
};
using ConfigProviderSharedPtr = std::shared_ptr<ConfigProvider>;

struct ConfigProviderOptions {
  // Where environment variables are read (null: the process environment).
  EnvironmentConstSharedPtr env;
  // Folder of the host-provided credential files "access-key-id" and "secret-access-key".
  std::string host_credentials_dir = "/tmp/aws.credentials";
  // Temporary credentials are refreshed this long before they expire (at most half their
  // lifetime).
  base::Duration expiry_window = std::chrono::minutes(5);
  // Null: the system clock.
  ClockFunc clock;
};

// A provider with an empty cache.
ConfigProviderSharedPtr NewConfigProvider(ConfigProviderOptions options = {});

// The external ID of the host-managed role assumption: the per-data-source ID when the flag
// is present and true and the ID is not empty, else the policy's.
std::string ResolveOrvellaAssumeRoleExternalID(const AuthSettings& policy,
                                               const std::string& per_datasource_id,
                                               std::optional<bool> use_per_datasource);

// The URL of a per-data-source HTTP proxy, with user information when both the user name and
// the password are given. A parse error is a downstream error.
base::Result<httpclient::URL> GetProxyUrl(const std::string& proxy_type,
                                          const std::string& url_text, const std::string& username,
                                          const std::string& password);

}  // namespace tarnix::aws
