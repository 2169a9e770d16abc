/*
 * Turns a data source's settings into a loaded AWS configuration and keeps the result under the
 * settings' hash. GetConfig applies the operator's policy, then looks in the cache, and on a miss
 * calls Build under a separate lock. Build gathers load options, small functions that edit a
 * LoadOptions, and Load runs them in order before the default loading. With a role to assume,
 * Build loads twice: the first configuration supplies the credentials for the STS call, the second
 * carries the credentials of the assumed role.
 */
#include "aws/config_provider.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "aws/credentials_cache.h"
#include "aws/endpoints.h"
#include "aws/load_config.h"
#include "aws/sts_client.h"
#include "config/buildinfo.h"
#include "config/config.h"
#include "config/error_source.h"
#include "httpclient/provider.h"
#include "httpclient/proxy/secure_socks_proxy.h"
#include "httpclient/transport.h"
#include "log/log.h"

namespace tarnix::aws {
namespace {

// The name and version of this program's AWS layer in the user agent of its AWS calls.
constexpr const char* kAWSLayerName = "tarnix-aws";

#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#else
constexpr const char* kOS = "unknown";
#endif

// Returns false when the file cannot be opened or read, and then leaves *out as it was. An empty
// file gives true and an empty text.
bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  *out = ss.str();
  return true;
}

// Falls back to "dev" without build information or a version, so that no user-agent entry ends in
// a bare slash.
std::string PluginVersion() {
  auto info = config::buildinfo::GetBuildInfo();
  if (!info.ok() || info->version.empty()) return "dev";
  return info->version;
}

// Lock order: build_mu_ is taken before mu_. mu_ is held just for short map and pointer work,
// never while a policy is read or a configuration is built.
class AWSConfigProvider : public ConfigProvider {
 public:
  explicit AWSConfigProvider(ConfigProviderOptions options) : options_(std::move(options)) {
    // Filled in once here, so that the methods below can use env and clock without testing for
    // null.
    if (!options_.env) options_.env = ProcessEnvironment();
    if (!options_.clock) options_.clock = [] { return base::Now(); };
  }

  base::Result<ConfigConstSharedPtr> GetConfig(const base::Context& ctx,
                                               const Settings& settings) override;

 private:
  LoadOption WithRegion(const Settings& s) const;
  LoadOption WithEndpoint(const Settings& s) const;
  LoadOption WithHTTPClientFromAuthSettings(const Settings& s, const AuthSettings* policy) const;
  LoadOption WithUserAgent(const Settings& s) const;
  std::vector<LoadOption> BaseOptionsWithAuthSettings(const Settings& s,
                                                      const AuthSettings& policy) const;
  base::Result<ConfigConstSharedPtr> Build(const base::Context& ctx, const Settings& settings,
                                           const AuthSettings& policy, const std::string& auth_type,
                                           const log::LoggerSharedPtr& logger) const;
  base::Result<ConfigConstSharedPtr> Load(const base::Context& ctx,
                                          const std::vector<LoadOption>& options) const;

  // The policy of the host configuration in `ctx`; read again only when the call carries
  // another configuration map than the last one.
  std::shared_ptr<const AuthSettings> Policy(const base::Context& ctx) {
    std::shared_ptr<const config::ConfigMap> map =
        config::OrvellaConfigFromContext(ctx).shared_config();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Compares the map by address, not by content: a new map object counts as a changed
      // configuration even with equal entries. Without a map there is nothing to compare, and the
      // policy is read on each call.
      if (map && map == policy_map_) return policy_;
    }
    // Read outside the lock, so two threads may both read after a change and the last one's result
    // stays; each returns its own. The found flag is dropped: with no policy keys in the context,
    // the defaults apply.
    auto policy = std::make_shared<const AuthSettings>(ReadAuthSettingsFromContext(ctx).first);
    std::lock_guard<std::mutex> lock(mu_);
    policy_map_ = std::move(map);
    policy_ = policy;
    return policy;
  }

  ConfigProviderOptions options_;
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<uint64_t, ConfigConstSharedPtr> cache_;
  // Owning the map keeps its address from being reused by a later map, which would make the
  // comparison in Policy match an outdated policy. Guarded by mu_, as is policy_.
  std::shared_ptr<const config::ConfigMap> policy_map_;
  std::shared_ptr<const AuthSettings> policy_;
  // Held while a configuration is built, so that concurrent misses build it once.
  std::mutex build_mu_;
};

LoadOption AWSConfigProvider::WithRegion(const Settings& s) const {
  return [region = s.region](LoadOptions& o) {
    if (!region.empty() && region != "default") o.region = region;
    return base::Error();
  };
}

// A FIPS host becomes a switch instead of a base endpoint: "ec2-fips.us-east-1" holds "-fips.", so
// its text is dropped and use_fips_endpoint is set. An STS endpoint is not made the base endpoint
// either, as that field is meant for the service clients.
LoadOption AWSConfigProvider::WithEndpoint(const Settings& s) const {
  return [endpoint = s.endpoint](LoadOptions& o) {
    std::string e = endpoint;
    bool fips = e.find("-fips.") != std::string::npos;
    if (fips) e.clear();
    if (!e.empty() && e != "default" && !IsSTSEndpoint(e)) o.base_endpoint = e;
    if (fips) o.use_fips_endpoint = true;
    return base::Error();
  };
}

LoadOption AWSConfigProvider::WithHTTPClientFromAuthSettings(const Settings& s,
                                                             const AuthSettings* policy) const {
  // True when the policy allows it, the data source has proxy settings and their type is not
  // "env". Worked out here so that the returned function keeps a plain bool and not the policy
  // pointer, which it could outlive.
  bool per_ds = policy != nullptr && policy->per_datasource_http_proxy_enabled &&
                s.per_datasource_proxy_settings &&
                s.per_datasource_proxy_settings->proxy_type != "env";
  return [s, per_ds](LoadOptions& o) -> base::Error {
    if (s.http_client) o.http_client = s.http_client;
    if (!o.http_client) {
      // A client of its own for the AWS calls: no middlewares, so nothing of a host call
      // (forwarded headers, per-call middlewares) reaches AWS.
      auto transport = httpclient::NewHTTPTransport();
      auto client = std::make_shared<httpclient::Client>(transport, std::chrono::seconds(30));
      client->set_base_transport(transport);
      o.http_client = client;
    }
    // With no proxy to set, the client is used as it is. The transport checks below concern just
    // the proxy case, so a client with middlewares gets through here.
    if (!s.proxy_options && !per_ds) return base::Error();
    const auto& base = o.http_client->base_transport();
    if (!base) {
      return base::Error::New(
          "the configured HTTP client is not a standard client: its transport cannot be "
          "configured for a proxy");
    }
    // Rebuilding such a client from its base transport alone would silently drop the middlewares
    // around it, so it is refused.
    if (o.http_client->transport() != base) {
      return base::Error::New(
          "the configured HTTP client's transport is of another kind (a middleware chain), "
          "not a plain transport");
    }
    // A transport's options are fixed when it is made: the proxy goes into a copy of the
    // client's transport options, and the AWS calls get a client over a new transport.
    httpclient::TransportOptions options = base->options();
    if (per_ds) {
      const auto& p = *s.per_datasource_proxy_settings;
      // A type other than "url" and "none" leaves the proxy copied from the client in place.
      if (p.proxy_type == "url") {
        auto url = GetProxyUrl(p.proxy_type, p.proxy_url, p.proxy_username, p.proxy_password);
        if (!url.ok()) return url.error();
        options.proxy =
            [u = *url](const httpclient::Request&) -> base::Result<std::optional<httpclient::URL>> {
          return std::optional(u);
        };
      } else if (p.proxy_type == "none") {
        options.proxy = nullptr;
      }
    }
    // Works on the options as changed above, and has to come before the transport is made, because
    // they are moved into it.
    if (s.proxy_options) {
      base::Error e =
          httpclient::proxy::New(s.proxy_options)->ConfigureSecureSocksHTTPProxy(options);
      if (!e.ok())
        return errors::Errorf("error configuring Secure Socks proxy for Transport: %w", e);
    }
    auto transport = std::make_shared<httpclient::Transport>(std::move(options));
    // The new client keeps the timeout of the one it replaces: 30 seconds if that one was made
    // above, else the given client's.
    auto client = std::make_shared<httpclient::Client>(transport, o.http_client->timeout());
    client->set_base_transport(transport);
    o.http_client = client;
    return base::Error();
  };
}

// The entries are worked out now and appended when the option runs. On Linux, with no build
// version, no OV_VERSION and the data source agent "cw", they are tarnix-aws/dev, (gcc-...;
// linux;), cw/dev, Orvella/? and AMO/false.
LoadOption AWSConfigProvider::WithUserAgent(const Settings& s) const {
  std::string version = PluginVersion();
  std::string host_version = options_.env->Get("OV_VERSION");
  if (host_version.empty()) host_version = "?";
  // Presence decides, not the value: the variable set to "false" still reports AMO/true.
  bool amo = options_.env->Lookup("AMAZON_MANAGED_ORVELLA").has_value();
  std::string runtime = std::string("gcc-") + __VERSION__;
  // Blanks become dashes to keep the runtime one word: "gcc-1.2 x" turns into "gcc-1.2-x".
  for (char& c : runtime) {
    if (c == ' ') c = '-';
  }
  std::vector<std::string> entries = {std::string(kAWSLayerName) + "/" + version,
                                      "(" + runtime + "; " + kOS + ";)"};
  if (!s.user_agent.empty()) entries.push_back(s.user_agent + "/" + version);
  entries.push_back("Orvella/" + host_version);
  entries.push_back(std::string("AMO/") + (amo ? "true" : "false"));
  return [entries](LoadOptions& o) {
    o.user_agent.insert(o.user_agent.end(), entries.begin(), entries.end());
    return base::Error();
  };
}

std::vector<LoadOption> AWSConfigProvider::BaseOptionsWithAuthSettings(
    const Settings& s, const AuthSettings& policy) const {
  // These come first in the list, so an option that Build appends runs later and has the last word
  // on the fields it sets.
  return {WithRegion(s), WithEndpoint(s), WithHTTPClientFromAuthSettings(s, &policy),
          WithUserAgent(s)};
}

base::Result<ConfigConstSharedPtr> AWSConfigProvider::Load(
    const base::Context& ctx, const std::vector<LoadOption>& options) const {
  LoadOptions o;
  o.env = options_.env;
  o.expiry_window = options_.expiry_window;
  o.clock = options_.clock;
  // The first option that fails ends the load before LoadDefaultConfig is reached.
  for (const auto& opt : options) TARNIX_RETURN_IF_ERROR(opt(o));
  return LoadDefaultConfig(ctx, std::move(o));
}

base::Result<ConfigConstSharedPtr> AWSConfigProvider::GetConfig(const base::Context& ctx,
                                                                const Settings& settings) {
  std::string auth_type = settings.GetAuthType();
  std::shared_ptr<const AuthSettings> policy = Policy(ctx);
  // The policy is checked before the cache, so a type or role assumption that is no longer allowed
  // is refused even when its configuration is cached. With an empty auth_type, the legacy value 2
  // is checked as "keys".
  if (std::find(policy->allowed_auth_providers.begin(), policy->allowed_auth_providers.end(),
                auth_type) == policy->allowed_auth_providers.end()) {
    return config::DownstreamErrorf("trying to use non-allowed auth method %s", auth_type);
  }
  if (!settings.assume_role_arn.empty() && !policy->assume_role_enabled) {
    return config::DownstreamErrorf(
        "trying to use assume role but it is disabled in orvella config");
  }
  uint64_t key = settings.Hash();
  auto lookup = [&]() -> ConfigConstSharedPtr {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : it->second;
  };
  // A hit (every request but the first) writes its line without making a contextual logger.
  if (auto cfg = lookup()) {
    log::LogFromContext(ctx, log::Level::kDebug, "returning config from cache");
    return cfg;
  }
  // One build lock serves the whole provider, so misses for different keys wait for each other
  // too; hits do not take it.
  std::lock_guard<std::mutex> build(build_mu_);
  // Another thread may have stored this key while this one waited. Without the second look, each
  // waiting request would build again and replace the credentials cache just stored.
  if (auto cfg = lookup()) {
    log::LogFromContext(ctx, log::Level::kDebug, "returning config from cache");
    return cfg;
  }
  auto cfg = Build(ctx, settings, *policy, auth_type, log::FromContext(ctx));
  // Failures are not cached: the next request with the same key builds again.
  if (!cfg.ok()) return cfg.error();
  std::lock_guard<std::mutex> lock(mu_);
  cache_[key] = *cfg;
  return *cfg;
}

base::Result<ConfigConstSharedPtr> AWSConfigProvider::Build(
    const base::Context& ctx, const Settings& given, const AuthSettings& policy,
    const std::string& auth_type, const log::LoggerSharedPtr& logger) const {
  logger->Debug("creating new config");
  // A copy, because the orvella_assume_role branch replaces external_id.
  Settings settings = given;
  std::vector<LoadOption> options = BaseOptionsWithAuthSettings(settings, policy);
  logger->Debug(base::Sprintf("Using auth type: %s", auth_type));
  if (auth_type == kAuthTypeDefault || auth_type == kAuthTypeEC2IAMRole) {
    // The default credential chain.
  } else if (auth_type == kAuthTypeKeys) {
    options.push_back([s = settings](LoadOptions& o) {
      o.credentials = NewStaticCredentialsProvider(s.access_key, s.secret_key, s.session_token);
      return base::Error();
    });
  } else if (auth_type == kAuthTypeSharedCreds) {
    options.push_back([s = settings](LoadOptions& o) {
      o.profile = s.credentials_profile;
      // A given path replaces the whole list of credential files; an empty one leaves the list to
      // the loader.
      if (!s.credentials_path.empty()) o.credentials_files = {s.credentials_path};
      return base::Error();
    });
  } else if (auth_type == kAuthTypeOrvellaAssumeRole) {
    settings.external_id = ResolveOrvellaAssumeRoleExternalID(
        policy, settings.orvella_external_id, settings.use_per_datasource_external_id);
    std::string ak, sk;
    std::string dir = options_.host_credentials_dir;
    // The files count only as a pair: if either cannot be read, the named profile below is the
    // source instead.
    if (ReadWholeFile(dir + "/access-key-id", &ak) &&
        ReadWholeFile(dir + "/secret-access-key", &sk)) {
      options.push_back([ak, sk](LoadOptions& o) {
        o.credentials = NewStaticCredentialsProvider(ak, sk, "");
        return base::Error();
      });
    } else {
      options.push_back([path = settings.credentials_path](LoadOptions& o) {
        o.profile = "assume_role_credentials";
        if (!path.empty()) o.credentials_files = {path};
        return base::Error();
      });
    }
  } else {
    // Reached when the policy allows a type that has no branch here, for example "unknown", the
    // text form of a legacy value such as 9.
    return config::DownstreamErrorf("unknown auth type: %s", auth_type);
  }

  if (!settings.assume_role_arn.empty()) {
    // Checked before anything is loaded, so a rejected ARN fails without a call to STS.
    if (base::Error e = ValidateRoleARN(settings.assume_role_arn); !e.ok()) {
      return config::DownstreamError(e);
    }
  }
  auto cfg = Load(ctx, options);
  if (!cfg.ok()) return cfg.error();
  if (settings.assume_role_arn.empty()) return cfg;

  // The role is assumed with the credentials of the first configuration.
  Config sts_cfg = **cfg;
  // Changes just the copy: for an opt-in region the STS client uses us-east-1, while the second
  // load takes the data source's own region again.
  if (IsOptInRegion(sts_cfg.region)) sts_cfg.region = "us-east-1";
  STSClientConstSharedPtr sts = NewSTSClientFromConfig(sts_cfg, options_.clock);
  AssumeRoleInput in;
  in.role_arn = settings.assume_role_arn;
  in.external_id = settings.external_id;
  in.duration = policy.session_duration;
  // The returned configuration holds this cache, so requests that get the same configuration share
  // one set of temporary credentials.
  CredentialsProviderSharedPtr cached =
      NewCredentialsCache(NewAssumeRoleProvider(sts, in), options_.expiry_window, options_.clock);
  // Built anew without the option of the authentication type, whose keys or profile serve just the
  // STS call.
  std::vector<LoadOption> options2 = BaseOptionsWithAuthSettings(settings, policy);
  options2.push_back([cached](LoadOptions& o) {
    o.credentials = cached;
    return base::Error();
  });
  return Load(ctx, options2);
}

}  // namespace

ConfigProviderSharedPtr NewConfigProvider(ConfigProviderOptions options) {
  return std::make_shared<AWSConfigProvider>(std::move(options));
}

std::string ResolveOrvellaAssumeRoleExternalID(const AuthSettings& policy,
                                               const std::string& per_datasource_id,
                                               std::optional<bool> use_per_datasource) {
  if (use_per_datasource.value_or(false) && !per_datasource_id.empty()) return per_datasource_id;
  return policy.external_id;
}

// The proxy type is not looked at: the caller above has already chosen the "url" case.
base::Result<httpclient::URL> GetProxyUrl(const std::string&, const std::string& url_text,
                                          const std::string& username,
                                          const std::string& password) {
  auto u = httpclient::ParseURL(url_text);
  if (!u.ok()) return config::DownstreamError(u.error());
  // With only one of the two given, neither is used and the URL is returned as parsed.
  if (!username.empty() && !password.empty()) {
    u->user = username;
    u->password = password;
    u->has_user = true;
  }
  return *u;
}

}  // namespace tarnix::aws
