/*
 * Merges explicit options, environment variables and the shared-file profile into one Config, and
 * builds an STS client from such a Config. LoadDefaultConfig settles the profile name first, since
 * region, FIPS and endpoint settings may come from that profile, and resolves credentials last,
 * since the chain takes the settled values as input. NewSTSClientFromConfig expects a Config that
 * is already filled in and reads the STS-specific variables itself.
 */
#include "aws/load_config.h"

#include "aws/credentials_cache.h"
#include "aws/default_chain.h"
#include "aws/endpoints.h"
#include "aws/shared_config.h"

namespace tarnix::aws {
namespace {

// Takes a copy because it lower-cases in place. "TRUE" counts as true; "1", "yes" and the empty
// string don't.
bool IsTrue(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

// A missing profile and a missing key both read as empty, which the callers treat as "not set".
std::string Get(const std::optional<Profile>& p, const std::string& key) {
  if (!p) return "";
  auto it = p->find(key);
  return it == p->end() ? "" : it->second;
}

}  // namespace

STSClientConstSharedPtr NewSTSClientFromConfig(const Config& cfg, ClockFunc clock) {
  const Environment& env = cfg.env ? *cfg.env : *ProcessEnvironment();
  STSEndpointInput in;
  in.region = cfg.region;
  in.use_fips = cfg.use_fips_endpoint;
  in.base_endpoint = cfg.base_endpoint;
  // The switch drops the endpoint URLs of the environment and the profile. A base_endpoint set on
  // the Config is still passed on.
  if (!IsTrue(env.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    in.env_sts_endpoint = env.Get("AWS_ENDPOINT_URL_STS");
    in.env_endpoint = env.Get("AWS_ENDPOINT_URL");
    in.profile_endpoint = cfg.profile_endpoint_url;
  }
  in.sts_regional_endpoints = env.Get("AWS_STS_REGIONAL_ENDPOINTS");
  if (in.sts_regional_endpoints.empty()) {
    in.sts_regional_endpoints = cfg.profile_sts_regional_endpoints;
  }
  STSEndpoint ep = ResolveSTSEndpoint(in);
  STSClientOptions o;
  o.endpoint = ep.url;
  o.signing_region = ep.signing_region;
  o.http_client = cfg.http_client;
  o.user_agent = cfg.UserAgentHeader();
  o.credentials = cfg.credentials;
  o.clock = std::move(clock);
  return std::make_shared<STSClient>(std::move(o));
}

base::Result<ConfigConstSharedPtr> LoadDefaultConfig(const base::Context& ctx, LoadOptions opts) {
  (void)ctx;
  auto cfg = std::make_shared<Config>();
  cfg->env = opts.env ? opts.env : ProcessEnvironment();
  const Environment& env = *cfg->env;
  // This runs before the options are looked at, so a malformed shared file fails the load even if
  // region and credentials are given explicitly.
  TARNIX_ASSIGN_OR_RETURN(SharedFiles files,
                          SharedFiles::LoadFromEnvironment(env, opts.credentials_files));
  // Judged from the options alone: a profile named by AWS_PROFILE is used but doesn't count as
  // explicit for the credential chain.
  bool explicit_profile = !opts.profile.empty() || !opts.credentials_files.empty();
  cfg->profile = opts.profile;
  if (cfg->profile.empty()) cfg->profile = env.Get("AWS_PROFILE");
  if (cfg->profile.empty()) cfg->profile = env.Get("AWS_DEFAULT_PROFILE");
  if (cfg->profile.empty()) cfg->profile = "default";
  std::optional<Profile> profile = files.Get(cfg->profile);

  // A region option that is present wins even when it holds an empty string; the environment and
  // the profile are then not consulted.
  if (opts.region) {
    cfg->region = *opts.region;
  } else {
    cfg->region = env.Get("AWS_REGION");
    if (cfg->region.empty()) cfg->region = env.Get("AWS_DEFAULT_REGION");
    if (cfg->region.empty()) cfg->region = Get(profile, "region");
  }
  cfg->base_endpoint = opts.base_endpoint;
  // Each source can turn FIPS on and none can turn it off: "false" in the environment doesn't
  // cancel "true" in the profile.
  cfg->use_fips_endpoint = opts.use_fips_endpoint || IsTrue(env.Get("AWS_USE_FIPS_ENDPOINT")) ||
                           IsTrue(Get(profile, "use_fips_endpoint"));
  cfg->profile_endpoint_url = Get(profile, "endpoint_url");
  cfg->profile_sts_regional_endpoints = Get(profile, "sts_regional_endpoints");
  if (!opts.http_client) return base::Error::New("aws: no HTTP client for AWS calls");
  cfg->http_client = opts.http_client;
  cfg->user_agent = std::move(opts.user_agent);

  if (opts.credentials) {
    cfg->credentials = opts.credentials;
  } else {
    ChainInput in;
    in.env = cfg->env;
    // Points at a local, so the pointer is valid only until this function returns.
    in.files = &files;
    in.http_client = cfg->http_client;
    in.user_agent = cfg->UserAgentHeader();
    in.region = cfg->region;
    in.use_fips = cfg->use_fips_endpoint;
    in.base_endpoint = cfg->base_endpoint;
    in.profile = cfg->profile;
    in.profile_explicit = explicit_profile;
    in.expiry_window = opts.expiry_window;
    in.clock = opts.clock;
    TARNIX_ASSIGN_OR_RETURN(cfg->credentials, ResolveCredentialChain(in));
  }
  return ConfigConstSharedPtr(cfg);
}

}  // namespace tarnix::aws
