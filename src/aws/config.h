// A loaded AWS configuration: the region, endpoint options, the HTTP client for the AWS calls
// of this program (STS, instance metadata, container credentials), the user-agent entries of
// those calls and the credentials provider. Built once by the configuration provider and
// read-only afterwards, so it may be shared by concurrent requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "httpclient/client.h"

namespace tarnix::aws {

struct Config {
  // "" when no source named a region.
  std::string region;
  // Base endpoint of service clients ("" for the standard endpoints).
  std::string base_endpoint;
  bool use_fips_endpoint = false;
  // The client for the AWS calls of this program.
  httpclient::ClientSharedPtr http_client;
  // User-agent entries of those calls, in order ("aws-sdk-tarnix/0.1.0", "(...)", ...).
  std::vector<std::string> user_agent;
  CredentialsProviderSharedPtr credentials;
  // The environment the configuration was loaded from.
  EnvironmentConstSharedPtr env;
  // The shared config profile selected.
  std::string profile;
  // The profile's endpoint_url and sts_regional_endpoints ("" when unset).
  std::string profile_endpoint_url;
  std::string profile_sts_regional_endpoints;

  // The User-Agent header text of AWS calls: the entries joined by blanks.
  std::string UserAgentHeader() const;
};
using ConfigConstSharedPtr = std::shared_ptr<const Config>;

}  // namespace tarnix::aws
