/*
 * Works out which AWS authentication settings apply, and names and hashes the authentication of a
 * single data source. The shared settings come from the request context or, when reading that
 * reports nothing found, from environment variables; the two sources are not merged. Values that
 * do not parse are logged and leave a fallback in place, so reading settings does not fail. For a
 * data source, an explicit auth type wins over the legacy numeric one, and the hash is built on
 * that resolved name.
 */
#include "aws/auth_settings.h"

#include "aws/duration.h"
#include "base/json.h"
#include "config/config.h"
#include "log/log.h"

namespace tarnix::aws {
namespace {

// Trims white space and drops empty pieces, keeping order and duplicates: " default, keys ,,"
// gives "default" and "keys". Text with nothing but commas and spaces gives an empty list, which
// callers replace with the defaults.
std::vector<std::string> SplitProviders(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size, after a trailing comma or for empty text; that pass sees an empty
  // piece and then moves `start` past the end, which stops the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    size_t b = 0, e = piece.size();
    while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
    if (e > b) out.emplace_back(piece.substr(b, e - b));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> DefaultProviders() {
  return {std::string(kAuthTypeDefault), std::string(kAuthTypeKeys),
          std::string(kAuthTypeSharedCreds)};
}

// Continues from the hash in `h`, so calls can be chained. Multiplying before the XOR is the FNV-1
// order; swapping the two would change every result. Unsigned overflow wraps, as the algorithm
// expects, and unsigned char keeps bytes above 127 from being sign-extended.
void Fnv1(uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h *= 1099511628211ULL;
    h ^= c;
  }
}

}  // namespace

AuthSettings DefaultAuthSettings() {
  AuthSettings s;
  s.allowed_auth_providers = DefaultProviders();
  s.assume_role_enabled = true;
  s.session_duration = kDefaultSessionDuration;
  s.list_metrics_page_limit = 500;
  return s;
}

// Starts from the defaults and overwrites what the context supplies. The flag in the result tells
// ReadAuthSettings whether to use these settings or go to the environment.
std::pair<AuthSettings, bool> ReadAuthSettingsFromContext(const base::Context& ctx) {
  config::OrvellaCfg cfg = config::OrvellaConfigFromContext(ctx);
  AuthSettings s = DefaultAuthSettings();
  bool found = false;
  auto logger = log::FromContext(ctx);
  auto value = [&](std::string_view key) { return cfg.Get(key); };
  auto parse_bool = [&](std::string_view key, bool& field) {
    std::string v = value(key);
    // Empty text counts as not set: the default stays and `found` is left alone.
    if (v.empty()) return;
    if (auto b = config::ParseBoolText(v)) {
      field = *b;
    } else {
      logger->Error("could not parse context variable", "var", key);
    }
    // Reached after a parse error too, so a malformed value still selects the context as the
    // source, with the default for that field.
    found = true;
  };

  if (std::string v = value(kAllowedAuthProvidersKey); !v.empty()) {
    auto list = SplitProviders(v);
    // A value such as " , " holds no names; the default providers then stay instead of an empty
    // list that would allow none.
    if (!list.empty()) s.allowed_auth_providers = std::move(list);
    found = true;
  }
  parse_bool(kAssumeRoleEnabledKey, s.assume_role_enabled);
  if (std::string v = value(kExternalIDKey); !v.empty()) {
    s.external_id = v;
    found = true;
  }
  if (std::string v = value(kSessionDurationKey); !v.empty()) {
    auto d = ParsePolicyDuration(v);
    if (d.ok()) {
      s.session_duration = *d;
    } else {
      logger->Error("could not parse env variable", "var", kSessionDurationKey);
    }
  }
  if (std::string v = value(kListMetricsPageLimitKey); !v.empty()) {
    if (auto n = config::ParseDecimalInt64(v)) {
      s.list_metrics_page_limit = *n;
    } else {
      logger->Error("could not parse context variable", "var", kListMetricsPageLimitKey);
    }
    found = true;
  }
  parse_bool(kPerDatasourceHTTPProxyEnabledKey, s.per_datasource_http_proxy_enabled);
  parse_bool(kSecureSocksDSProxyEnabledKey, s.secure_socks_ds_proxy_enabled);
  return {std::move(s), found};
}

AuthSettings ReadAuthSettingsFromEnvironmentVariables() {
  return ReadAuthSettingsFromEnvironmentVariables(*ProcessEnvironment());
}

// Takes the environment as a parameter, so the same rules can run on something other than the
// process environment.
AuthSettings ReadAuthSettingsFromEnvironmentVariables(const Environment& env) {
  AuthSettings s;
  auto logger = log::DefaultLogger();

  s.allowed_auth_providers = SplitProviders(env.Get(kAllowedAuthProvidersKey));
  if (s.allowed_auth_providers.empty()) {
    s.allowed_auth_providers = DefaultProviders();
    logger->Warn(
        "could not find allowed auth providers. falling back to 'default, keys, credentials'");
  }

  std::string assume = env.Get(kAssumeRoleEnabledKey);
  if (assume.empty()) {
    logger->Warn("environment variable missing. falling back to enable assume role", "var",
                 kAssumeRoleEnabledKey);
    // The fallback is put in as text and goes through the same parser as a real value. A missing
    // variable thus logs a warning and a malformed one an error, and both leave assume role
    // enabled.
    assume = "true";
  }
  if (auto b = config::ParseBoolText(assume)) {
    s.assume_role_enabled = *b;
  } else {
    logger->Error("could not parse env variable", "var", kAssumeRoleEnabledKey);
    s.assume_role_enabled = true;
  }

  s.external_id = env.Get(kExternalIDKey);

  std::string limit = env.Get(kListMetricsPageLimitKey);
  if (limit.empty()) {
    logger->Warn("environment variable missing. falling back to default page limit", "var",
                 kListMetricsPageLimitKey);
    limit = "500";
  }
  if (auto n = config::ParseDecimalInt64(limit)) {
    s.list_metrics_page_limit = *n;
  } else {
    logger->Error("could not parse env variable", "var", kListMetricsPageLimitKey);
    s.list_metrics_page_limit = 500;
  }

  // A missing or malformed duration leaves the value AuthSettings was constructed with, since this
  // function does not start from DefaultAuthSettings.
  if (std::string d = env.Get(kSessionDurationKey); !d.empty()) {
    auto parsed = ParsePolicyDuration(d);
    if (parsed.ok()) {
      s.session_duration = *parsed;
    } else {
      logger->Error("could not parse env variable", "var", kSessionDurationKey);
    }
  }

  std::string socks = env.Get(kSecureSocksDSProxyEnabledKey);
  if (socks.empty()) {
    logger->Warn("environment variable missing. falling back to proxy disabled", "var",
                 kSecureSocksDSProxyEnabledKey);
    socks = "false";
  }

  // Has no separate test for empty text, so whatever ParseBoolText refuses gets this one warning
  // and false.
  if (auto b = config::ParseBoolText(env.Get(kPerDatasourceHTTPProxyEnabledKey))) {
    s.per_datasource_http_proxy_enabled = *b;
  } else {
    logger->Warn("environment variable missing. falling back to per datasource http proxy disabled",
                 "var", kPerDatasourceHTTPProxyEnabledKey);
    s.per_datasource_http_proxy_enabled = false;
  }

  if (auto b = config::ParseBoolText(socks)) {
    s.secure_socks_ds_proxy_enabled = *b;
  } else {
    logger->Error("could not parse env variable", "var", kSecureSocksDSProxyEnabledKey);
    s.secure_socks_ds_proxy_enabled = false;
  }
  return s;
}

// The choice is all or nothing. If the context has only an external ID, the other fields are
// defaults, even where environment variables set them.
AuthSettings ReadAuthSettings(const base::Context& ctx) {
  auto [settings, found] = ReadAuthSettingsFromContext(ctx);
  if (found) return settings;
  return ReadAuthSettingsFromEnvironmentVariables();
}

std::string LegacyAuthType::String() const {
  switch (value_) {
    case 0:
      return "default";
    case 1:
      return "credentials";
    case 2:
      return "keys";
    case 3:
      return "ec2_iam_role";
    case 4:
      return "orvella_assume_role";
    default:
      // Values outside 0 to 4 panic here, and so in MarshalJSON as well. FromLegacy checks the
      // range before it calls String.
      base::ThrowPanic(base::Sprintf("Unrecognized auth type %d", value_));
  }
}

std::string LegacyAuthType::MarshalJSON() const {
  std::string out;
  base::AppendJSONString(out, String());
  return out;
}

// Only malformed JSON and values that are not strings are errors. An unknown name becomes 0,
// "default". "sharedCreds" is accepted as another name for 1, which is written back as
// "credentials", so a round trip can change the text.
base::Result<LegacyAuthType> LegacyAuthType::UnmarshalJSON(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_string()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + base::JSONTypeName(*parsed) +
                            " into value of type string");
  }
  const std::string& s = parsed->get_ref<const std::string&>();
  if (s == "keys") return LegacyAuthType(2);
  if (s == "credentials" || s == "sharedCreds") return LegacyAuthType(1);
  if (s == "ec2_iam_role") return LegacyAuthType(3);
  if (s == "orvella_assume_role") return LegacyAuthType(4);
  return LegacyAuthType(0);
}

std::string FromLegacy(LegacyAuthType legacy) {
  // Keeps String from panicking on a number out of range: 7 gives the unknown type.
  if (legacy.value() < 0 || legacy.value() > 4) return std::string(kAuthTypeUnknown);
  return legacy.String();
}

std::string Settings::GetAuthType() const {
  if (!auth_type.empty()) return auth_type;
  return FromLegacy(legacy_auth_type);
}

// Uses the resolved auth type, so a legacy number and the equal explicit name contribute the same
// bytes. The order of the fields is part of the result; moving one changes the hashes.
uint64_t Settings::Hash() const {
  uint64_t h = 14695981039346656037ULL;
  Fnv1(h, GetAuthType());
  for (const std::string* s :
       {&access_key, &secret_key, &region, &credentials_path, &credentials_profile,
        &assume_role_arn, &endpoint, &external_id, &orvella_external_id}) {
    Fnv1(h, *s);
  }
  // An unset option and an explicit false hash alike.
  char flag = use_per_datasource_external_id.value_or(false) ? 1 : 0;
  // The length is given because the flag may be a zero byte, which a C string would take as its
  // end.
  Fnv1(h, std::string_view(&flag, 1));
  if (per_datasource_proxy_settings) {
    Fnv1(h, per_datasource_proxy_settings->proxy_type);
    Fnv1(h, per_datasource_proxy_settings->proxy_url);
    Fnv1(h, per_datasource_proxy_settings->proxy_username);
    Fnv1(h, per_datasource_proxy_settings->proxy_password);
  }
  return h;
}

}  // namespace tarnix::aws
