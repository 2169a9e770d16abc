// AWS authentication policy and per-data-source choice. AuthSettings is the operator's policy
// for the whole process (allowed authentication types, role assumption, host-wide external
// ID, session duration, proxy switches), read from the host configuration in the call
// context or from the environment. Settings is one data source's choice (authentication type,
// keys, region, endpoint, role, proxy), with the cache key Hash. Plain values; every function
// here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/environment.h"
#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/proxy/options.h"

namespace tarnix::aws {

// Authentication types (text forms).
inline constexpr std::string_view kAuthTypeDefault = "default";
inline constexpr std::string_view kAuthTypeKeys = "keys";
inline constexpr std::string_view kAuthTypeSharedCreds = "credentials";
inline constexpr std::string_view kAuthTypeEC2IAMRole = "ec2_iam_role";
inline constexpr std::string_view kAuthTypeOrvellaAssumeRole = "orvella_assume_role";
inline constexpr std::string_view kAuthTypeUnknown = "unknown";

// Host configuration keys and environment variables of the policy.
inline constexpr std::string_view kAllowedAuthProvidersKey = "AWS_AUTH_AllowedAuthProviders";
inline constexpr std::string_view kAssumeRoleEnabledKey = "AWS_AUTH_AssumeRoleEnabled";
inline constexpr std::string_view kExternalIDKey = "AWS_AUTH_EXTERNAL_ID";
inline constexpr std::string_view kSessionDurationKey = "AWS_AUTH_SESSION_DURATION";
inline constexpr std::string_view kListMetricsPageLimitKey = "AWS_CW_LIST_METRICS_PAGE_LIMIT";
inline constexpr std::string_view kPerDatasourceHTTPProxyEnabledKey =
    "AWS_AUTH_PerDatasourceHTTPProxyEnabled";
inline constexpr std::string_view kSecureSocksDSProxyEnabledKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";

// 15 minutes.
inline constexpr base::Duration kDefaultSessionDuration = std::chrono::minutes(15);

struct AuthSettings {
  std::vector<std::string> allowed_auth_providers;
  bool assume_role_enabled = false;
  // Absent: STS's own default.
  std::optional<base::Duration> session_duration;
  std::string external_id;
  int64_t list_metrics_page_limit = 0;
  bool multi_tenant_temp_credentials = false;
  bool per_datasource_http_proxy_enabled = false;
  bool secure_socks_ds_proxy_enabled = false;
};

// "default", "keys", "credentials"; assume role enabled; 15 minutes; page limit 500.
AuthSettings DefaultAuthSettings();

// The policy from the host configuration in `ctx` (an absent one reads as empty), starting
// from the defaults; `found` is true when one of the policy keys (other than the session
// duration) has a non-empty value. Unparsable values are logged and keep their defaults.
std::pair<AuthSettings, bool> ReadAuthSettingsFromContext(const base::Context& ctx);
// The policy from the environment, starting from empty settings; fall-backs are logged.
AuthSettings ReadAuthSettingsFromEnvironmentVariables();
AuthSettings ReadAuthSettingsFromEnvironmentVariables(const Environment& env);
// From the context when found there, else from the environment.
AuthSettings ReadAuthSettings(const base::Context& ctx);

// The legacy integer authentication type: 0 "default", 1 "credentials", 2 "keys",
// 3 "ec2_iam_role", 4 "orvella_assume_role".
class LegacyAuthType {
 public:
  constexpr LegacyAuthType() = default;
  constexpr LegacyAuthType(int32_t value) : value_(value) {}  // NOLINT: implicit by design

  constexpr int32_t value() const { return value_; }
  // The text form; a value outside 0-4 is a programming error ("Unrecognized auth type %d").
  std::string String() const;
  // The text form as a JSON string.
  std::string MarshalJSON() const;
  // Reads a JSON string: "keys" 2, "credentials" or "sharedCreds" 1, "ec2_iam_role" 3,
  // "orvella_assume_role" 4, any other text 0. A text that is not a JSON string fails.
  static base::Result<LegacyAuthType> UnmarshalJSON(std::string_view json);

  friend bool operator==(LegacyAuthType a, LegacyAuthType b) { return a.value_ == b.value_; }

 private:
  int32_t value_ = 0;
};

// The text type of a legacy value; "unknown" outside 0-4.
std::string FromLegacy(LegacyAuthType legacy);

struct PerDatasourceProxySettings {
  std::string proxy_type;  // "env", "url" or "none"
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;
};

struct Settings {
  std::string auth_type;  // "" selects legacy_auth_type
  LegacyAuthType legacy_auth_type;
  std::string access_key;
  std::string secret_key;
  std::string region;  // "" or "default": left to the sources of the configuration
  std::string credentials_path;
  std::string credentials_profile;
  std::string assume_role_arn;
  std::string endpoint;  // "" or "default": none
  std::string external_id;
  std::string orvella_external_id;
  std::optional<bool> use_per_datasource_external_id;
  std::string user_agent;
  std::string session_token;
  // The client for the AWS calls of this program; absent: a new one.
  httpclient::ClientSharedPtr http_client;
  std::optional<httpclient::proxy::Options> proxy_options;
  std::optional<PerDatasourceProxySettings> per_datasource_proxy_settings;

  // auth_type when not "", else FromLegacy(legacy_auth_type).
  std::string GetAuthType() const;
  // 64-bit FNV-1 over the authentication type, the keys, region, paths, role, endpoint,
  // external IDs, the per-data-source flag byte and the per-data-source proxy settings. The
  // session token, user agent, HTTP client and proxy options do not enter the key.
  uint64_t Hash() const;
};

}  // namespace tarnix::aws
