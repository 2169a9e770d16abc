/*
 * Picks the one provider that later requests draw their credentials from. ResolveCredentialChain
 * tries the sources in order and stops at the first that is configured; it does not move on when
 * that source later fails to deliver. Chain builds the pieces, and its FromProfile calls itself
 * along source_profile links, so role assumptions nest from the innermost credentials outward.
 * Providers that fetch from an endpoint are wrapped in a cache, static keys are not. Broken
 * profile or web identity settings fail the resolution itself, while finding no source at all
 * surfaces only at Retrieve.
 */
#include "aws/default_chain.h"

#include <set>

#include "aws/container_provider.h"
#include "aws/credentials_cache.h"
#include "aws/imds_provider.h"
#include "aws/load_config.h"
#include "aws/sts_client.h"
#include "base/format.h"
#include "config/error_source.h"

namespace tarnix::aws {
namespace {

base::Error ProfileError(const std::string& profile, const std::string& what) {
  return config::DownstreamError(
      base::Error::New("shared AWS profile " + base::Quote(profile) + ": " + what));
}

// A missing key and an empty value look the same to callers, so "role_arn =" counts as no role.
std::string Get(const Profile& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// Keeps a reference to the caller's ChainInput, so it must not outlive that input. The providers
// it builds receive their own strings and shared pointers and may live on.
class Chain {
 public:
  explicit Chain(const ChainInput& in) : in_(in) {}

  CredentialsProviderSharedPtr Cached(CredentialsProviderSharedPtr p) const {
    return NewCredentialsCache(std::move(p), in_.expiry_window, in_.clock);
  }

  // Without a profile the region and endpoints come from the loaded configuration and the
  // environment alone. creds is null for web identity, where the token, not a signature, proves
  // who calls.
  STSClientConstSharedPtr STS(const Profile* profile, CredentialsProviderSharedPtr creds) const {
    Config cfg;
    cfg.region = in_.region;
    // The profile's own region wins over the loaded one, so each role in a source_profile chain
    // can call STS in a different region.
    if (profile != nullptr && !Get(*profile, "region").empty())
      cfg.region = Get(*profile, "region");
    cfg.use_fips_endpoint = in_.use_fips;
    cfg.base_endpoint = in_.base_endpoint;
    cfg.http_client = in_.http_client;
    cfg.user_agent = {in_.user_agent};
    cfg.credentials = std::move(creds);
    cfg.env = in_.env;
    if (profile != nullptr) {
      cfg.profile_endpoint_url = Get(*profile, "endpoint_url");
      cfg.profile_sts_regional_endpoints = Get(*profile, "sts_regional_endpoints");
    }
    return NewSTSClientFromConfig(cfg, in_.clock);
  }

  IMDSClientSharedPtr IMDS() const {
    // Created on first use and then reused by this Chain; imds_ is mutable because the builders
    // are const.
    if (!imds_) imds_ = std::make_shared<IMDSClient>(in_.env, in_.http_client, in_.user_agent);
    return imds_;
  }

  // Static keys of the environment, or null.
  CredentialsProviderSharedPtr EnvKeys() const {
    const Environment& env = *in_.env;
    std::string ak = env.Get("AWS_ACCESS_KEY_ID");
    // Each key falls back to its older name separately, so the pair may mix AWS_ACCESS_KEY_ID with
    // AWS_SECRET_KEY.
    if (ak.empty()) ak = env.Get("AWS_ACCESS_KEY");
    std::string sk = env.Get("AWS_SECRET_ACCESS_KEY");
    if (sk.empty()) sk = env.Get("AWS_SECRET_KEY");
    // Half a pair counts as no keys, and the default chain goes on to the next source; FromProfile
    // treats the same state as an error.
    if (ak.empty() || sk.empty()) return nullptr;
    return NewStaticCredentialsProvider(ak, sk, env.Get("AWS_SESSION_TOKEN"));
  }

  // Gives the credentials that sign a role assumption when the profile names a kind of source
  // instead of another profile. The match is exact and case-sensitive, and a source that is not
  // set up fails here, not at the first request.
  base::Result<CredentialsProviderSharedPtr> CredentialSource(const std::string& profile,
                                                              const std::string& source) const {
    if (source == "Environment") {
      if (auto p = EnvKeys()) return p;
      return ProfileError(profile,
                          "credential_source Environment, but AWS_ACCESS_KEY_ID and "
                          "AWS_SECRET_ACCESS_KEY are not set");
    }
    if (source == "Ec2InstanceMetadata") return Cached(NewEC2RoleCredsProvider(IMDS()));
    if (source == "EcsContainer") {
      if (!ContainerCredentialsConfigured(*in_.env)) {
        return ProfileError(profile,
                            "credential_source EcsContainer, but no container credential "
                            "endpoint is set (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or "
                            "AWS_CONTAINER_CREDENTIALS_FULL_URI)");
      }
      return Cached(NewContainerCredentialsProvider(in_.env, in_.http_client, in_.user_agent));
    }
    return ProfileError(profile, "unsupported credential_source " + base::Quote(source) +
                                     " (Environment, Ec2InstanceMetadata or EcsContainer)");
  }

  // Credentials of a profile; null when it has none of its own (and `required` is false).
  base::Result<CredentialsProviderSharedPtr> FromProfile(const std::string& name, bool required,
                                                         std::set<std::string>& visiting) const {
    // files may be null when no shared files were loaded; that reads the same as a profile that
    // does not exist.
    std::optional<Profile> found = in_.files ? in_.files->Get(name) : std::nullopt;
    if (!found) {
      if (!required) return CredentialsProviderSharedPtr();
      return config::DownstreamError(
          base::Error::New("failed to get shared config profile, " + name));
    }
    const Profile& p = *found;
    std::string role = Get(p, "role_arn");
    std::string ak = Get(p, "aws_access_key_id");
    std::string sk = Get(p, "aws_secret_access_key");
    // role_arn is examined before plain keys, so a profile with both assumes the role. Its own
    // keys then serve only when source_profile names the profile itself.
    if (!role.empty()) {
      // If profile a has source_profile b and b points back to a, the second visit to a finds it
      // in the set and ends the recursion with an error. Only role profiles are recorded, because
      // only they recurse.
      if (!visiting.insert(name).second) {
        return ProfileError(name, "source_profile chain loops back to this profile");
      }
      AssumeRoleInput in;
      in.role_arn = role;
      in.role_session_name = Get(p, "role_session_name");
      in.external_id = Get(p, "external_id");
      if (std::string d = Get(p, "duration_seconds"); !d.empty()) {
        char* end = nullptr;
        long secs = std::strtol(d.c_str(), &end, 10);
        // Rejects text without digits, trailing characters as in "3600s", and values outside the
        // range. strtol clamps an overflowing number to the limits of long, which the range check
        // catches too.
        if (end == d.c_str() || *end != '\0' || secs < 900 || secs > 43200) {
          return ProfileError(name, "duration_seconds must be a number from 900 to 43200");
        }
        in.duration = std::chrono::seconds(secs);
      }
      // Checked while resolving, so a malformed ARN is reported with the profile name before any
      // STS call.
      if (base::Error e = ValidateRoleARN(role); !e.ok()) {
        return ProfileError(name, e.Message());
      }
      std::string token_file = Get(p, "web_identity_token_file");
      std::string source_profile = Get(p, "source_profile");
      std::string credential_source = Get(p, "credential_source");
      // Each bool adds 0 or 1, giving the number of sources set; exactly one may pass, since no
      // precedence among them is defined.
      int sources = !token_file.empty() + !source_profile.empty() + !credential_source.empty();
      if (sources == 0) {
        return ProfileError(name,
                            "role_arn is set but none of source_profile, credential_source or "
                            "web_identity_token_file");
      }
      if (sources > 1) {
        return ProfileError(name,
                            "role_arn needs exactly one of source_profile, credential_source or "
                            "web_identity_token_file");
      }
      if (!token_file.empty()) {
        return Cached(NewWebIdentityProvider(STS(&p, nullptr), in, token_file));
      }
      CredentialsProviderSharedPtr source;
      if (!credential_source.empty()) {
        // Returns from FromProfile with the error when the source cannot be built.
        TARNIX_ASSIGN_OR_RETURN(source, CredentialSource(name, credential_source));
      } else if (source_profile == name) {
        // A profile that sources itself means its own static keys. This must be handled before the
        // recursion below, which would report it as a loop.
        if (ak.empty() || sk.empty()) {
          return ProfileError(name, "source_profile names this profile, which has no keys");
        }
        source = NewStaticCredentialsProvider(ak, sk, Get(p, "aws_session_token"));
      } else {
        // required is true, so the result is either an error or a provider that is not null, and
        // source can be used without a check.
        auto src = FromProfile(source_profile, true, visiting);
        if (!src.ok()) return src.error();
        source = *src;
      }
      // Taken out once its source is resolved, so the set holds just the profiles on the current
      // path.
      visiting.erase(name);
      // The source signs the AssumeRole call. With several roles in a row each level has its own
      // cache, so refreshing the outer role can reuse inner credentials that are still fresh.
      return Cached(NewAssumeRoleProvider(STS(&p, source), in));
    }
    if (!ak.empty() || !sk.empty()) {
      if (ak.empty()) return ProfileError(name, "aws_secret_access_key without aws_access_key_id");
      if (sk.empty()) return ProfileError(name, "aws_access_key_id without aws_secret_access_key");
      return NewStaticCredentialsProvider(ak, sk, Get(p, "aws_session_token"));
    }
    // Reached only without a role and without keys, so a profile with SSO settings and static keys
    // still works through its keys. The error is returned even when required is false; otherwise
    // the chain would silently use other credentials.
    std::string unsupported;
    for (const char* k : {"sso_session", "sso_start_url", "sso_account_id", "sso_role_name"}) {
      if (p.count(k)) {
        unsupported = std::string("uses IAM Identity Center (SSO) (") + k + ")";
        break;
      }
    }
    if (unsupported.empty() && p.count("credential_process")) {
      unsupported = "uses credential_process";
    }
    if (unsupported.empty() && p.count("login_session")) unsupported = "uses a login session";
    if (!unsupported.empty()) {
      return ProfileError(name, unsupported +
                                    ", which is not supported here; it needs aws_access_key_id "
                                    "and aws_secret_access_key, or role_arn with source_profile, "
                                    "credential_source or web_identity_token_file");
    }
    if (required) {
      return ProfileError(name,
                          "no credentials: it needs aws_access_key_id and "
                          "aws_secret_access_key, or role_arn with source_profile, "
                          "credential_source or web_identity_token_file");
    }
    // Null without an error tells ResolveCredentialChain to try the next source.
    return CredentialsProviderSharedPtr();
  }

 private:
  const ChainInput& in_;
  mutable IMDSClientSharedPtr imds_;
};

// The last link: instance metadata, with an error that says what else was tried.
class IMDSLink : public CredentialsProvider {
 public:
  IMDSLink(CredentialsProviderSharedPtr imds, std::string profile)
      : imds_(std::move(imds)), profile_(std::move(profile)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto c = imds_->Retrieve(ctx);
    if (c.ok()) return c;
    return config::DownstreamError(errors::Errorf(
        "no AWS credentials found: none in the environment, no web identity, none in shared "
        "profile %q, no container credentials; %w",
        profile_, c.error()));
  }

 private:
  CredentialsProviderSharedPtr imds_;
  std::string profile_;
};

// Lets resolution succeed when nothing is configured, so a configuration can be loaded without
// credentials; the error comes when a request asks for them.
class NoCredentials : public CredentialsProvider {
 public:
  explicit NoCredentials(std::string profile) : profile_(std::move(profile)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    return config::DownstreamError(base::Error::New(
        "no AWS credentials found: none in the environment, no web identity, none in shared "
        "profile " +
        base::Quote(profile_) +
        ", no container credentials, and EC2 instance metadata is disabled by "
        "AWS_EC2_METADATA_DISABLED"));
  }

 private:
  std::string profile_;
};

}  // namespace

base::Result<CredentialsProviderSharedPtr> ResolveCredentialChain(const ChainInput& in) {
  Chain chain(in);
  std::set<std::string> visiting;
  // An explicit profile skips the environment keys, web identity, container and instance metadata
  // steps below; its failure is final.
  if (in.profile_explicit) {
    auto p = chain.FromProfile(in.profile, true, visiting);
    if (!p.ok()) return p.error();
    return *p;
  }
  if (auto env = chain.EnvKeys()) return env;
  const Environment& env = *in.env;
  std::string token_file = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file.empty()) {
    std::string role = env.Get("AWS_ROLE_ARN");
    if (role.empty()) {
      return config::DownstreamError(
          base::Error::New("web identity: AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN "
                           "is not"));
    }
    if (base::Error e = ValidateRoleARN(role); !e.ok()) {
      return config::DownstreamError(errors::Errorf("web identity: %w", e));
    }
    AssumeRoleInput ar;
    ar.role_arn = role;
    ar.role_session_name = env.Get("AWS_ROLE_SESSION_NAME");
    // The profile is optional here and adds only its region and STS endpoint settings; its keys
    // and role are not used.
    std::optional<Profile> profile = in.files ? in.files->Get(in.profile) : std::nullopt;
    return chain.Cached(
        NewWebIdentityProvider(chain.STS(profile ? &*profile : nullptr, nullptr), ar, token_file));
  }
  // A profile named by AWS_PROFILE must exist; one without credentials of its own (only a
  // region, say) lets the chain go on.
  if (!env.Get("AWS_PROFILE").empty() && (!in.files || !in.files->Get(in.profile))) {
    return config::DownstreamError(
        base::Error::New("failed to get shared config profile, " + in.profile));
  }
  // Not required, so a missing or empty profile gives null, while a broken one still ends the
  // chain with its error.
  auto p = chain.FromProfile(in.profile, false, visiting);
  if (!p.ok()) return p.error();
  if (*p) return *p;
  if (ContainerCredentialsConfigured(env)) {
    return chain.Cached(NewContainerCredentialsProvider(in.env, in.http_client, in.user_agent));
  }
  auto imds = std::make_shared<IMDSClient>(in.env, in.http_client, in.user_agent);
  // Decided now, so that no cache or metadata provider is built for a source that is switched off.
  if (imds->Disabled()) {
    return CredentialsProviderSharedPtr(std::make_shared<NoCredentials>(in.profile));
  }
  // The cache sits outside the link, so requests waiting for a failed fetch receive the link's
  // full message.
  return chain.Cached(std::make_shared<IMDSLink>(NewEC2RoleCredsProvider(imds), in.profile));
}

}  // namespace tarnix::aws
