// Loading an AWS configuration from load options over the default sources: the environment
// (AWS_REGION, AWS_DEFAULT_REGION, AWS_PROFILE, endpoint and FIPS settings), the shared config
// and credentials files, and the default credential chain. Options given explicitly win over
// the default sources. Thread-safe (no shared state).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/credentials.h"
#include "aws/environment.h"
#include "aws/sts_client.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnix::aws {

struct LoadOptions {
  std::optional<std::string> region;
  std::string base_endpoint;
  bool use_fips_endpoint = false;
  httpclient::ClientSharedPtr http_client;
  // Appended to the user agent of AWS calls.
  std::vector<std::string> user_agent;
  // Absent: the default credential chain.
  CredentialsProviderSharedPtr credentials;
  // The shared config profile; empty: AWS_PROFILE, else "default".
  std::string profile;
  // When not empty, the only shared credentials files (they must exist).
  std::vector<std::string> credentials_files;
  EnvironmentConstSharedPtr env;
  base::Duration expiry_window = std::chrono::minutes(5);
  ClockFunc clock;
};

// A load option edits the load options.
using LoadOption = std::function<base::Error(LoadOptions&)>;

// An STS client with the configuration's region, endpoint settings, HTTP client, user agent
// and credentials.
STSClientConstSharedPtr NewSTSClientFromConfig(const Config& cfg, ClockFunc clock = nullptr);

base::Result<ConfigConstSharedPtr> LoadDefaultConfig(const base::Context& ctx, LoadOptions options);

}  // namespace tarnix::aws
