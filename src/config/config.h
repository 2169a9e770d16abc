// The host's configuration for plugins (OrvellaCfg): the flat "OV_..." key/value map that the
// host sends in the plugin context of every call, with typed accessors for feature toggles,
// the secure SOCKS proxy, response and concurrency limits and SQL defaults, and its place in
// the request context. Also the process-wide feature toggles read from the environment.
//
// Thread-safety: records are immutable after construction and may be shared by concurrent
// calls; the map is shared by reference, never copied or changed by an accessor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnix::config {

using ConfigMap = std::map<std::string, std::string>;

// Host configuration keys.
inline constexpr std::string_view kFeatureTogglesEnableKey = "OV_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr std::string_view kResponseLimitKey = "OV_RESPONSE_LIMIT";
inline constexpr std::string_view kConcurrentQueryCountKey = "OV_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kAppUrlKey = "OV_APP_URL";
inline constexpr std::string_view kAppClientSecretKey = "OV_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kUserFacingDefaultErrorKey = "OV_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kSqlRowLimitKey = "OV_SQL_ROW_LIMIT";
inline constexpr std::string_view kSqlMaxOpenConnsDefaultKey = "OV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSqlMaxIdleConnsDefaultKey = "OV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSqlMaxConnLifetimeSecondsDefaultKey =
    "OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kProxyEnabledKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyAllowInsecureKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr std::string_view kProxyClientCertKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientCertValKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKeyKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyClientKeyValKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCaCertKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyRootCaCertValsKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddressKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerNameKey =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

// A set of enabled feature toggle names.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  // The names of `value` split at each "," (none for an empty value).
  static FeatureToggles FromList(std::string_view value);

  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) > 0; }
  const std::set<std::string>& enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// The process-wide toggles: the names in the environment variable
// "OV_INSTANCE_FEATURE_TOGGLES_ENABLE", read once on first use.
const FeatureToggles& DefaultFeatureToggles();

// How to reach the host's secure SOCKS proxy.
struct ProxyClientCfg {
  std::string client_cert;                 // file path
  std::string client_key;                  // file path
  std::vector<std::string> root_cas;       // file paths
  std::string client_cert_val;             // PEM
  std::string client_key_val;              // PEM
  std::vector<std::string> root_cas_vals;  // PEM texts
  std::string proxy_address;               // host:port
  std::string server_name;
  bool allow_insecure = false;

  friend bool operator==(const ProxyClientCfg&, const ProxyClientCfg&) = default;
};

struct Proxy {
  std::optional<ProxyClientCfg> client_cfg;  // absent when the proxy is not enabled
};

struct SQLConfig {
  int64_t row_limit = 0;
  int64_t default_max_open_conns = 0;
  int64_t default_max_idle_conns = 0;
  int64_t default_max_conn_lifetime_seconds = 0;
};

// The host configuration record. A default-constructed record is "absent" (the plugin context
// carried none); every accessor then behaves as for an empty map, except Equal and Diff, which
// tell absent from empty.
class OrvellaCfg {
 public:
  OrvellaCfg() = default;
  // A record over `config`, shared with whoever else holds it.
  explicit OrvellaCfg(std::shared_ptr<const ConfigMap> config);
  explicit OrvellaCfg(ConfigMap config);

  bool present() const { return config_ != nullptr; }

  // The value under `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  // The whole map (empty for an absent record).
  const ConfigMap& Config() const;
  std::shared_ptr<const ConfigMap> shared_config() const { return config_; }

  // "OV_INSTANCE_FEATURE_TOGGLES_ENABLE" split at ",", or no toggles.
  config::FeatureToggles FeatureToggles() const;
  // "OV_RESPONSE_LIMIT" as a decimal int64; 0 (no limit) when absent or not a number.
  int64_t ResponseLimit() const;
  // "OV_CONCURRENT_QUERY_COUNT" as a decimal integer.
  base::Result<int64_t> ConcurrentQueryCount() const;
  // The secure SOCKS proxy configuration; no client configuration unless
  // "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED" is exactly "true".
  base::Result<config::Proxy> Proxy() const;
  // A short fingerprint (4 Base64 characters) of the proxy client key, "" without a usable
  // key. Derived from a digest of the key, so it reveals nothing of the key itself.
  std::string ProxyHash() const;
  base::Result<std::string> AppURL() const;
  base::Result<std::string> PluginAppClientSecret() const;
  base::Result<std::string> UserFacingDefaultError() const;
  base::Result<SQLConfig> SQL() const;

  // Both absent, or both present with the same keys and values.
  bool Equal(const OrvellaCfg& other) const;
  // The keys whose presence or value differ, in no fixed order.
  std::vector<std::string> Diff(const OrvellaCfg& other) const;

 private:
  const std::string* Find(std::string_view key) const;

  std::shared_ptr<const ConfigMap> config_;
};

// A child of `ctx` carrying `cfg`.
base::Context ContextWithOrvellaConfig(const base::Context& ctx, OrvellaCfg cfg);
// The record stored by ContextWithOrvellaConfig; a present record with an empty map when the
// context holds none or an absent one.
OrvellaCfg OrvellaConfigFromContext(const base::Context& ctx);

// A decimal 64-bit integer (optional sign) and a boolean (1, t, T, TRUE, true, True, 0, f, F,
// FALSE, false, False): nullopt when `s` is not in form.
std::optional<int64_t> ParseDecimalInt64(std::string_view s);
std::optional<bool> ParseBoolText(std::string_view s);

}  // namespace tarnix::config
