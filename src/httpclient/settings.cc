/*
 * Turns stored data source and app settings into client options. ParseHTTPSettings decodes the
 * JSON document and the secret map into HTTPSettings, whose HTTPClientOptions method copies the
 * switched-on parts into Options; the free HTTPClientOptions functions then add custom options and
 * the TLS 1.3 rule, and for data sources also labels, top-level credentials and the proxy. The
 * small key readers report the names they look up to Note, which writes through the thread-local
 * g_keys_read. SettingsKeys uses that to collect the supported keys by running the real conversion
 * on sample settings.
 */
#include "httpclient/settings.h"

#include <algorithm>
#include <cmath>

#include "base/http_header.h"
#include "config/config.h"

namespace tarnix::httpclient {

namespace {

using base::JSON;

// While SettingsKeys() runs on this thread: where the keys looked up are noted.
thread_local SettingsKeyList* g_keys_read = nullptr;

// Does nothing unless SettingsKeys is running on this thread. Keys keep first-seen order;
// duplicates are dropped, since the conversion runs twice there and "timeout" is read in two
// places.
void Note(std::vector<std::string> SettingsKeyList::*list, std::string_view key) {
  if (g_keys_read == nullptr) return;
  auto& keys = g_keys_read->*list;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}
void NoteJSON(std::string_view key) { Note(&SettingsKeyList::json_data, key); }
void NoteSecure(std::string_view key) { Note(&SettingsKeyList::secure, key); }

// Decodes the JSON options into an object (absent or null: empty object).
Result<JSON> DecodeObject(std::optional<std::string_view> json_data) {
  // Absent options and a JSON null both give an empty object, so the defaults apply.
  if (!json_data) return JSON::object();
  TARNIX_ASSIGN_OR_RETURN(JSON j, base::ParseJSON(*json_data));
  if (j.is_null()) return JSON::object();
  if (!j.is_object()) {
    return errors::Errorf("json: cannot unmarshal %s into value of type map[string]interface {}",
                          base::JSONTypeName(j));
  }
  return j;
}

// The text under `key` of `obj` when present; wrong types fail naming the key.
Result<std::optional<std::string>> TextKey(const JSON& obj, const char* key) {
  // Noted before the lookup, so SettingsKeys also learns of keys its sample document lacks.
  NoteJSON(key);
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string>();
  if (!it->is_string()) {
    return errors::Errorf("invalid value for %q: expected a string, got %s", key,
                          base::JSONTypeName(*it));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Error ReadText(const JSON& obj, const char* key, std::string* out) {
  TARNIX_ASSIGN_OR_RETURN(auto v, TextKey(obj, key));
  // An absent key leaves *out as it was, which is how a default set beforehand, such as access =
  // "proxy", survives.
  if (v) *out = *v;
  return Error();
}

// Unlike TextKey this has no error case: a missing key, the string "true" and the number 1 all
// read as false.
bool BoolKey(const JSON& obj, const char* key) {
  NoteJSON(key);
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Numbers: whole seconds (truncated toward zero); other JSON values give 0; missing keys the
// default. A number whose whole seconds do not fit a duration (about 292 years either way)
// fails naming the key.
Result<base::Duration> SecondsKey(const JSON& obj, const char* key, base::Duration dflt) {
  NoteJSON(key);
  auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  if (!it->is_number()) return base::Duration(0);
  double v = std::trunc(it->get<double>());
  constexpr double kMaxSeconds = 9223372036.0;  // whole seconds of the largest duration
  // Written as a negated <= so that NaN is refused as well; the cast below is undefined for NaN
  // and for values outside int64_t.
  if (!(std::fabs(v) <= kMaxSeconds)) {
    return errors::Errorf("invalid value for %q: %v seconds is out of range", key,
                          it->get<double>());
  }
  // Seconds become nanoseconds: 1.9 was cut to 1 and gives 1000000000. The largest accepted value,
  // 9223372036, gives 9223372036000000000, still below the int64_t maximum of 9223372036854775807,
  // so the product cannot overflow.
  return base::Duration(static_cast<int64_t>(v) * 1000000000);
}

// Numbers truncated toward zero; a number beyond the 64-bit range fails naming the key.
Result<int64_t> IntKey(const JSON& obj, const char* key, int64_t dflt) {
  NoteJSON(key);
  auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  if (!it->is_number()) return int64_t{0};
  // Integers skip the double path, because a double cannot hold every whole number above 2^53 and
  // would round some of them.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return errors::Errorf("invalid value for %q: %v is out of range", key, it->get<double>());
    }
    return it->get<int64_t>();
  }
  double v = std::trunc(it->get<double>());
  // 2^63 is the first double beyond the range; every double below it converts exactly.
  if (!(v < 9223372036854775808.0 && v >= -9223372036854775808.0)) {
    return errors::Errorf("invalid value for %q: %v is out of range", key, it->get<double>());
  }
  return static_cast<int64_t>(v);
}

std::optional<std::string> Secure(const std::map<std::string, std::string>& m, const char* key) {
  NoteSecure(key);
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void ForceTLS13(Options& opts, const base::Context& ctx) {
  if (!config::OrvellaConfigFromContext(ctx).FeatureToggles().IsEnabled("pluginsForceTls13")) {
    return;
  }
  // Creates TLS options when the settings gave none; existing certificates and flags stay, since
  // just the two version bounds are written. Equal bounds leave TLS 1.3 as the sole version.
  if (!opts.tls) opts.tls = TLSOptions();
  opts.tls->min_version = kVersionTLS13;
  opts.tls->max_version = kVersionTLS13;
}

// Moves the decoded jsonData of `s` (parsed for these options only) into the custom options:
// a parsed document is never copied here.
void SetCustomOptions(Options& opts, HTTPSettings& s,
                      const std::map<std::string, std::string>& secure) {
  opts.custom_options.clear();
  if (s.json_data) opts.custom_options["orvellaData"] = std::move(*s.json_data);
  // A moved-from optional still holds a value, so reset marks the document as gone. Nothing may
  // rely on s.json_data after this.
  s.json_data.reset();
  opts.custom_options["orvellaSecureData"] = secure;
}

}  // namespace

// An empty string is not a valid JSON document, so it counts as absent and the defaults apply.
std::optional<std::string_view> JSONDataOf(const std::string& json_data) {
  if (json_data.empty()) return std::nullopt;
  return std::string_view(json_data);
}

// Values behind a switch that is off are not read, so a wrong type there is not reported. The
// first failing key ends the parse without partial settings.
Result<HTTPSettings> ParseHTTPSettings(std::optional<std::string_view> json_data,
                                       const std::map<std::string, std::string>& secure) {
  HTTPSettings s;
  TARNIX_ASSIGN_OR_RETURN(JSON obj, DecodeObject(json_data));

  s.access = "proxy";
  TARNIX_RETURN_IF_ERROR(ReadText(obj, "access", &s.access));
  TARNIX_RETURN_IF_ERROR(ReadText(obj, "url", &s.url));

  s.basic_auth_enabled = BoolKey(obj, "basicAuth");
  if (s.basic_auth_enabled) {
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "basicAuthUser", &s.basic_auth_user));
    if (auto p = Secure(secure, "basicAuthPassword")) s.basic_auth_password = *p;
  }

  const TimeoutOptions& d = DefaultTimeouts();
  // Defaults apply to missing keys alone: a present value that is not a number gives 0, not the
  // default.
  TARNIX_ASSIGN_OR_RETURN(s.timeout, SecondsKey(obj, "timeout", d.timeout));
  TARNIX_ASSIGN_OR_RETURN(s.dial_timeout, SecondsKey(obj, "dialTimeout", d.dial_timeout));
  TARNIX_ASSIGN_OR_RETURN(s.keep_alive, SecondsKey(obj, "httpKeepAlive", d.keep_alive));
  TARNIX_ASSIGN_OR_RETURN(s.tls_handshake_timeout,
                          SecondsKey(obj, "httpTLSHandshakeTimeout", d.tls_handshake_timeout));
  TARNIX_ASSIGN_OR_RETURN(s.expect_continue_timeout,
                          SecondsKey(obj, "httpExpectContinueTimeout", d.expect_continue_timeout));
  TARNIX_ASSIGN_OR_RETURN(s.max_conns_per_host,
                          IntKey(obj, "httpMaxConnsPerHost", d.max_conns_per_host));
  TARNIX_ASSIGN_OR_RETURN(s.max_idle_conns, IntKey(obj, "httpMaxIdleConns", d.max_idle_conns));
  TARNIX_ASSIGN_OR_RETURN(s.max_idle_conns_per_host,
                          IntKey(obj, "httpMaxIdleConnsPerHost", d.max_idle_conns_per_host));
  TARNIX_ASSIGN_OR_RETURN(s.idle_conn_timeout,
                          SecondsKey(obj, "httpIdleConnTimeout", d.idle_conn_timeout));

  s.tls_client_auth = BoolKey(obj, "tlsAuth");
  s.tls_auth_with_ca_cert = BoolKey(obj, "tlsAuthWithCACert");
  s.tls_skip_verify = BoolKey(obj, "tlsSkipVerify");
  // tlsSkipVerify alone reads neither the server name nor the certificates; they stay at their
  // initial values.
  if (s.tls_client_auth || s.tls_auth_with_ca_cert) {
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "serverName", &s.tls_server_name));
    if (auto v = Secure(secure, "tlsCACert")) s.tls_ca_cert = *v;
    if (auto v = Secure(secure, "tlsClientCert")) s.tls_client_cert = *v;
    if (auto v = Secure(secure, "tlsClientKey")) s.tls_client_key = *v;
  }

  s.sigv4_auth = BoolKey(obj, "sigV4Auth");
  if (s.sigv4_auth) {
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "sigV4Region", &s.sigv4_region));
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "sigV4AssumeRoleArn", &s.sigv4_assume_role_arn));
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "sigV4AuthType", &s.sigv4_auth_type));
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "sigV4ExternalId", &s.sigv4_external_id));
    TARNIX_RETURN_IF_ERROR(ReadText(obj, "sigV4Profile", &s.sigv4_profile));
    if (auto v = Secure(secure, "sigV4AccessKey")) s.sigv4_access_key = *v;
    if (auto v = Secure(secure, "sigV4SecretKey")) s.sigv4_secret_key = *v;
    if (auto v = Secure(secure, "sigV4SessionToken")) s.sigv4_session_token = *v;
  }

  // Headers are numbered from 1 without gaps: with names 1, 2 and 4 the loop stops at 3 and does
  // not reach 4.
  for (int i = 1;; ++i) {
    std::string name_key = base::Sprintf("httpHeaderName%d", i);
    std::string value_key = base::Sprintf("httpHeaderValue%d", i);
    // The placeholder stands for the whole numbered family; noting name_key would list the
    // sample's own numbers.
    NoteJSON("httpHeaderName<n>");
    NoteSecure("httpHeaderValue<n>");
    auto it = obj.find(name_key);
    if (it == obj.end()) break;
    auto value = secure.find(value_key) == secure.end()
                     ? std::nullopt
                     : std::optional<std::string>(secure.at(value_key));
    // A name without a secret value is skipped, not an error. This comes before the type check, so
    // a non-string name fails just when it has a value.
    if (!value) continue;
    if (!it->is_string()) {
      return errors::Errorf("invalid value for %q: expected a string, got %s", name_key,
                            base::JSONTypeName(*it));
    }
    s.header.Add(base::CanonicalHeaderKey(it->get<std::string>()), *value);
  }

  // Moves the document out, so obj must not be read below. A JSON null is stored here as an empty
  // object, whereas absent options leave json_data unset.
  if (json_data) s.json_data = std::move(obj);
  s.secure_json_data = secure;
  return s;
}

// Leaves json_data and the secret map out; SetCustomOptions adds those. Basic authentication, TLS
// and SigV4 stay unset unless switched on, so later steps can test for their presence.
Options HTTPSettings::HTTPClientOptions() const {
  Options opts;
  opts.header = header;
  TimeoutOptions t;
  t.timeout = timeout;
  t.dial_timeout = dial_timeout;
  t.keep_alive = keep_alive;
  t.tls_handshake_timeout = tls_handshake_timeout;
  t.expect_continue_timeout = expect_continue_timeout;
  t.max_conns_per_host = max_conns_per_host;
  t.max_idle_conns = max_idle_conns;
  t.max_idle_conns_per_host = max_idle_conns_per_host;
  t.idle_conn_timeout = idle_conn_timeout;
  opts.timeouts = t;
  if (basic_auth_enabled) opts.basic_auth = BasicAuthOptions{basic_auth_user, basic_auth_password};
  if (tls_client_auth || tls_auth_with_ca_cert || tls_skip_verify) {
    TLSOptions tls;
    tls.ca_certificate = tls_ca_cert;
    tls.client_certificate = tls_client_cert;
    tls.client_key = tls_client_key;
    tls.insecure_skip_verify = tls_skip_verify;
    tls.server_name = tls_server_name;
    opts.tls = tls;
  }
  if (sigv4_auth) {
    SigV4Config v;
    v.auth_type = sigv4_auth_type;
    v.profile = sigv4_profile;
    v.access_key = sigv4_access_key;
    v.secret_key = sigv4_secret_key;
    v.session_token = sigv4_session_token;
    v.assume_role_arn = sigv4_assume_role_arn;
    v.external_id = sigv4_external_id;
    v.region = sigv4_region;
    opts.sigv4 = v;
  }
  return opts;
}

// The order matters: top-level credentials go into settings before they are converted, and the TLS
// rule runs once opts.tls is settled. A host proxy configuration that cannot be read fails the
// call even when this data source does not use the proxy.
Result<Options> HTTPClientOptions(const config::DataSourceInstanceSettings& s,
                                  const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(HTTPSettings settings,
                          ParseHTTPSettings(JSONDataOf(s.json_data), s.decrypted_secure_json_data));
  const auto& secure = s.decrypted_secure_json_data;
  // Top-level fields win over basicAuth in the JSON document. The secret differs by branch:
  // "basicAuthPassword" for the flag, "password" for a plain user. With neither field set, the
  // JSON values stay.
  if (s.basic_auth_enabled) {
    settings.basic_auth_enabled = true;
    settings.basic_auth_user = s.basic_auth_user;
    settings.basic_auth_password = Secure(secure, "basicAuthPassword").value_or("");
  } else if (!s.user.empty()) {
    settings.basic_auth_enabled = true;
    settings.basic_auth_user = s.user;
    settings.basic_auth_password = Secure(secure, "password").value_or("");
  }
  Options opts = settings.HTTPClientOptions();
  opts.labels = {
      {"datasource_name", s.name}, {"datasource_uid", s.uid}, {"datasource_type", s.type}};
  SetCustomOptions(opts, settings, secure);
  ForceTLS13(opts, ctx);
  TARNIX_ASSIGN_OR_RETURN(config::Proxy host_proxy, config::OrvellaConfigFromContext(ctx).Proxy());
  TARNIX_ASSIGN_OR_RETURN(opts.proxy_options, ProxyOptions(s, host_proxy.client_cfg));
  return opts;
}

// Unlike data sources, apps get no labels, no top-level credentials and no proxy options here;
// basic authentication comes from the JSON document and its secret.
Result<Options> HTTPClientOptions(const config::AppInstanceSettings& s, const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(HTTPSettings settings,
                          ParseHTTPSettings(JSONDataOf(s.json_data), s.decrypted_secure_json_data));
  Options opts = settings.HTTPClientOptions();
  SetCustomOptions(opts, settings, s.decrypted_secure_json_data);
  ForceTLS13(opts, ctx);
  return opts;
}

Result<std::optional<proxy::Options>> ProxyOptions(const config::DataSourceInstanceSettings& s,
                                                   std::optional<proxy::ClientCfg> client_cfg) {
  // Decodes from the string, not from HTTPSettings, so it works alone from ProxyOptionsFromContext
  // and also after SetCustomOptions has moved the other document away.
  TARNIX_ASSIGN_OR_RETURN(JSON obj, DecodeObject(JSONDataOf(s.json_data)));
  if (!BoolKey(obj, "enableSecureSocksProxy")) return std::optional<proxy::Options>();
  proxy::Options o;
  o.enabled = true;
  o.datasource_name = s.name;
  o.datasource_type = s.type;
  proxy::AuthOptions auth;
  TARNIX_ASSIGN_OR_RETURN(auto user, TextKey(obj, "secureSocksProxyUsername"));
  // The uid stands in when the key is absent; a present but empty username is kept as empty.
  auth.username = user ? *user : s.uid;
  if (auto p = Secure(s.decrypted_secure_json_data, "secureSocksProxyPassword")) auth.password = *p;
  o.auth = auth;
  // "timeout" is the key that ParseHTTPSettings reads too, here with the proxy's own default;
  // "keepAlive" is separate from "httpKeepAlive".
  TARNIX_ASSIGN_OR_RETURN(base::Duration timeout,
                          SecondsKey(obj, "timeout", proxy::kDefaultTimeout));
  TARNIX_ASSIGN_OR_RETURN(base::Duration keep_alive,
                          SecondsKey(obj, "keepAlive", proxy::kDefaultKeepAlive));
  o.timeouts = proxy::TimeoutOptions{timeout, keep_alive};
  o.client_cfg = std::move(client_cfg);
  return std::optional<proxy::Options>(std::move(o));
}

Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const config::DataSourceInstanceSettings& s, const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(config::Proxy host_proxy, config::OrvellaConfigFromContext(ctx).Proxy());
  return ProxyOptions(s, host_proxy.client_cfg);
}

Result<proxy::ClientConstSharedPtr> ProxyClient(const config::DataSourceInstanceSettings& s,
                                                const base::Context& ctx) {
  TARNIX_ASSIGN_OR_RETURN(auto opts, ProxyOptionsFromContext(s, ctx));
  return proxy::New(std::move(opts));
}

SettingsKeyList SettingsKeys() {
  SettingsKeyList keys;
  g_keys_read = &keys;
  // Every switch on, so that the keys read only behind a switch are read too; the two ways
  // of turning basic authentication on from the top-level fields, one after the other.
  config::DataSourceInstanceSettings s;
  // The values need valid types: an error would end the conversion early and miss the keys read
  // after it. The resulting options are discarded, as the lookups are what counts.
  s.json_data =
      R"({"basicAuth":true,"tlsAuth":true,"sigV4Auth":true,"enableSecureSocksProxy":true,)"
      R"("httpHeaderName1":"X-A"})";
  s.decrypted_secure_json_data = {{"httpHeaderValue1", "a"}};
  s.basic_auth_enabled = true;
  (void)HTTPClientOptions(s, base::Context());
  s.basic_auth_enabled = false;
  // Takes the branch that looks up "password", which the first run does not reach.
  s.user = "u";
  (void)HTTPClientOptions(s, base::Context());
  // Must be cleared before returning, or later lookups on this thread would write through a
  // pointer to a list that is no longer this function's.
  g_keys_read = nullptr;
  return keys;
}

}  // namespace tarnix::httpclient
