// Reading a data source's (or app's) HTTP settings — the JSON options and the decrypted
// secrets — into an HTTPSettings record, and turning that into client Options with labels,
// custom options, the forced-TLS-1.3 toggle and the secure SOCKS proxy options. Pure functions
// of their inputs (and the host configuration in the context); thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "config/settings.h"
#include "httpclient/options.h"
#include "httpclient/proxy/secure_socks_proxy.h"

namespace tarnix::httpclient {

struct HTTPSettings {
  std::string access;
  std::string url;
  bool basic_auth_enabled = false;
  std::string basic_auth_user;
  std::string basic_auth_password;
  Header header;
  base::Duration timeout{0};
  base::Duration dial_timeout{0};
  base::Duration keep_alive{0};
  base::Duration tls_handshake_timeout{0};
  base::Duration expect_continue_timeout{0};
  int64_t max_conns_per_host = 0;
  int64_t max_idle_conns = 0;
  int64_t max_idle_conns_per_host = 0;
  base::Duration idle_conn_timeout{0};
  bool tls_client_auth = false;
  bool tls_auth_with_ca_cert = false;
  bool tls_skip_verify = false;
  std::string tls_server_name;
  std::string tls_ca_cert;
  std::string tls_client_cert;
  std::string tls_client_key;
  bool sigv4_auth = false;
  std::string sigv4_region;
  std::string sigv4_assume_role_arn;
  std::string sigv4_auth_type;
  std::string sigv4_external_id;
  std::string sigv4_profile;
  std::string sigv4_access_key;
  std::string sigv4_secret_key;
  std::string sigv4_session_token;
  // The decoded JSON options (an object); absent when there were none.
  std::optional<base::JSON> json_data;
  std::map<std::string, std::string> secure_json_data;

  // Client options from these settings (no middlewares, no hooks).
  Options HTTPClientOptions() const;
};

// Reads the settings. `json_data` absent (or the JSON null) reads as an empty object; present
// text that is not a JSON object fails with the decoder's error. A value of the wrong JSON type
// under a key read as text fails with an error naming the key.
Result<HTTPSettings> ParseHTTPSettings(std::optional<std::string_view> json_data,
                                       const std::map<std::string, std::string>& secure);

// The record's JSON options as ParseHTTPSettings takes them (an empty text counts as absent).
std::optional<std::string_view> JSONDataOf(const std::string& json_data);

// Client options of a data source: its settings, basic authentication from the top-level
// fields, the data source labels, custom options, the "pluginsForceTls13" toggle and the
// secure SOCKS proxy options from the host configuration in `ctx`.
Result<Options> HTTPClientOptions(const config::DataSourceInstanceSettings& s,
                                  const base::Context& ctx);
// Client options of an app: settings, custom options and the TLS 1.3 toggle only.
Result<Options> HTTPClientOptions(const config::AppInstanceSettings& s, const base::Context& ctx);

// The secure SOCKS proxy options of a data source, given the host's proxy client
// configuration (absent when the data source does not enable the proxy).
Result<std::optional<proxy::Options>> ProxyOptions(const config::DataSourceInstanceSettings& s,
                                                   std::optional<proxy::ClientCfg> client_cfg);
Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const config::DataSourceInstanceSettings& s, const base::Context& ctx);
Result<proxy::ClientConstSharedPtr> ProxyClient(const config::DataSourceInstanceSettings& s,
                                                const base::Context& ctx);

// The keys of a data source's settings that the functions above read: JSON options and
// secure (decrypted) settings, each in the order first read; numbered keys appear once with
// "<n>" in place of the number ("httpHeaderName<n>"). Found by running HTTPClientOptions with
// every switch on and noting each key looked up, so the list is the parser's own.
struct SettingsKeyList {
  std::vector<std::string> json_data;
  std::vector<std::string> secure;
};
SettingsKeyList SettingsKeys();

}  // namespace tarnix::httpclient
