// Region and endpoint rules of the AWS calls of this program: opt-in regions (whose role
// assumption goes to STS in us-east-1), STS endpoint names, and the STS endpoint chosen from
// the region, FIPS switch, configured endpoint URLs (AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL,
// the shared config's endpoint_url) and AWS_STS_REGIONAL_ENDPOINTS. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::aws {

// The 17 regions that an account must enable before use.
bool IsOptInRegion(std::string_view region);
// The endpoint begins with "sts." or "sts-fips.", bare or after "https://".
bool IsSTSEndpoint(std::string_view endpoint);

struct STSEndpointInput {
  std::string region;
  bool use_fips = false;
  // The configuration's base endpoint (highest precedence).
  std::string base_endpoint;
  // AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, then the profile's endpoint_url.
  std::string env_sts_endpoint;
  std::string env_endpoint;
  std::string profile_endpoint;
  // "regional" (default) or "legacy".
  std::string sts_regional_endpoints;
};

struct STSEndpoint {
  std::string url;             // "https://sts.eu-west-1.amazonaws.com"
  std::string signing_region;  // "eu-west-1"; "us-east-1" for the global endpoint
};

STSEndpoint ResolveSTSEndpoint(const STSEndpointInput& in);

}  // namespace tarnix::aws
