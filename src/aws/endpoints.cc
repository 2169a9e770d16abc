/*
 * Answers region questions from fixed tables and derives the STS URL together with the region that
 * signs for it. ResolveSTSEndpoint returns at the first rule that fits: a configured URL, then the
 * global endpoint, then a name built from the region. The regional name is not checked against any
 * list, so new regions work without a change here.
 */
#include "aws/endpoints.h"

#include <array>

namespace tarnix::aws {
namespace {

constexpr std::array<std::string_view, 17> kOptInRegions = {
    "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-south-2",     "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "ca-west-1",
    "eu-central-2",   "eu-south-1",     "eu-south-2",     "il-central-1",   "me-central-1",
    "me-south-1",     "mx-central-1"};

// Regions whose STS calls went to the global endpoint before regional endpoints became the
// default.
constexpr std::array<std::string_view, 16> kLegacyGlobalRegions = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};

// Exact, case-sensitive match; N comes from the array type, so one function serves both tables.
template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto s : list) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

bool IsOptInRegion(std::string_view region) { return In(kOptInRegions, region); }

bool IsSTSEndpoint(std::string_view endpoint) {
  if (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
  return endpoint.starts_with("sts.") || endpoint.starts_with("sts-fips.");
}

STSEndpoint ResolveSTSEndpoint(const STSEndpointInput& in) {
  std::string signing = in.region.empty() || in.region == "aws-global" ? "us-east-1" : in.region;
  for (const std::string* e :
       {&in.base_endpoint, &in.env_sts_endpoint, &in.env_endpoint, &in.profile_endpoint}) {
    // A configured URL is used as written, ahead of the FIPS and legacy settings; only the signing
    // region still follows the region.
    if (!e->empty()) return {*e, signing};
  }
  if (in.region.empty() || in.region == "aws-global" ||
      (in.sts_regional_endpoints == "legacy" && !in.use_fips &&
       In(kLegacyGlobalRegions, in.region))) {
    return {"https://sts.amazonaws.com", "us-east-1"};
  }
  std::string suffix = in.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  std::string host = (in.use_fips ? "sts-fips." : "sts.") + in.region + suffix;
  return {"https://" + host, in.region};
}

}  // namespace tarnix::aws
