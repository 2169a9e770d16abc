/*
 * Reads typed settings out of a string map that is shared and never modified, so copies of an
 * OrvellaCfg can use the same map. The getters look keys up through Find, which tells a missing
 * key from an empty value, and then apply their own rule for defaults, errors or an environment
 * fallback. Further parts compare two configurations, derive a short fingerprint of the proxy's
 * client key, and carry a configuration in a context.
 */
#include "config/config.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "log/log.h"

namespace tarnix::config {

using base::Error;

namespace {

// Keeps empty parts: "a,,b" gives three parts and an empty text gives one empty part, not none.
// Callers that want no parts for empty input must test for it first.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The type of the first PEM block of `text` that has no content at all (its END line follows
// the BEGIN line directly), or nullopt. Such a block is a block of zero bytes, which the
// OpenSSL reader refuses to return.
std::optional<std::string> EmptyPemBlockType(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  // Returns the line at `pos` without its line ending, and the start of the next line. With no
  // newline left, the next start is the text's size, where another call yields an empty line.
  auto line_at = [&text](size_t pos) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::make_pair(line, end == std::string_view::npos ? text.size() : end + 1);
  };
  for (size_t pos = 0; pos < text.size();) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    // Moves on by one byte before the checks, so each `continue` resumes the search after this
    // BEGIN instead of finding it again.
    pos = begin + 1;
    // A BEGIN marker counts only at the start of a line.
    if (begin != 0 && text[begin - 1] != '\n') continue;
    auto [type_line, next] = line_at(begin + kBegin.size());
    if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) continue;
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
    auto [end_line, after] = line_at(next);
    // The END line must repeat the type exactly and come right after BEGIN; a block with content
    // fails here and the search goes on.
    if (end_line == std::string("-----END ") + std::string(type) + std::string(kDashes)) {
      return std::string(type);
    }
  }
  return std::nullopt;
}

const ConfigMap& EmptyMap() {
  // Allocated once and never freed, so references handed out by Config() stay valid through
  // program exit.
  static const ConfigMap* const kEmpty = new ConfigMap();
  return *kEmpty;
}

}  // namespace

// ---- number and boolean texts --------------------------------------------------------------

std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, so `v` never exceeds the limit. For positive input
    // with v = 922337203685477580, a next digit of 7 passes and gives the largest int64, while 8
    // lowers the quotient to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negates in unsigned arithmetic, because 2^63, the magnitude of the smallest int64, has no
  // positive int64 to negate.
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// ---- feature toggles -----------------------------------------------------------------------

FeatureToggles FeatureToggles::FromList(std::string_view value) {
  std::set<std::string> enabled;
  // Without this test an empty text would enable one toggle with an empty name, since Split
  // returns a single empty part.
  if (!value.empty()) {
    for (std::string& name : Split(value, ',')) enabled.insert(std::move(name));
  }
  return FeatureToggles(std::move(enabled));
}

const FeatureToggles& DefaultFeatureToggles() {
  // The environment is read on the first call only; later changes to the variable have no effect
  // in this process.
  static const FeatureToggles* const kToggles = [] {
    const char* v = std::getenv(std::string(kFeatureTogglesEnableKey).c_str());
    return new FeatureToggles(FeatureToggles::FromList(v ? v : ""));
  }();
  return *kToggles;
}

// ---- OrvellaCfg ------------------------------------------------------------------------------

OrvellaCfg::OrvellaCfg(std::shared_ptr<const ConfigMap> config) : config_(std::move(config)) {}

OrvellaCfg::OrvellaCfg(ConfigMap config)
    : config_(std::make_shared<const ConfigMap>(std::move(config))) {}

// Returns null when there is no map or no such key. The pointer refers into the shared map, so it
// is valid only while a configuration that holds the map is alive.
const std::string* OrvellaCfg::Find(std::string_view key) const {
  if (!config_) return nullptr;
  auto it = config_->find(std::string(key));
  return it == config_->end() ? nullptr : &it->second;
}

std::string OrvellaCfg::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

const ConfigMap& OrvellaCfg::Config() const { return config_ ? *config_ : EmptyMap(); }

config::FeatureToggles OrvellaCfg::FeatureToggles() const {
  const std::string* v = Find(kFeatureTogglesEnableKey);
  if (v == nullptr || v->empty()) return config::FeatureToggles();
  return config::FeatureToggles::FromList(*v);
}

// A missing or malformed limit both read as 0, so the caller cannot tell them from a configured 0.
// ConcurrentQueryCount reports these cases as errors instead.
int64_t OrvellaCfg::ResponseLimit() const {
  const std::string* v = Find(kResponseLimitKey);
  if (v == nullptr) return 0;
  return ParseDecimalInt64(*v).value_or(0);
}

base::Result<int64_t> OrvellaCfg::ConcurrentQueryCount() const {
  const std::string* v = Find(kConcurrentQueryCountKey);
  if (v == nullptr) return errors::New("ConcurrentQueryCount not set in config");
  std::optional<int64_t> n = ParseDecimalInt64(*v);
  if (!n) return errors::New("ConcurrentQueryCount cannot be converted to integer");
  return *n;
}

base::Result<config::Proxy> OrvellaCfg::Proxy() const {
  const std::string* enabled = Find(kProxyEnabledKey);
  // Only the exact text "true" turns the proxy on. "1" or "True" leave it off, although the
  // allow-insecure setting below accepts them through ParseBoolText.
  if (enabled == nullptr || *enabled != "true") return config::Proxy{};

  ProxyClientCfg cfg;
  // A missing or empty value keeps the default, but unreadable text fails the whole call, so a
  // mistyped setting is not passed over in silence.
  if (const std::string* v = Find(kProxyAllowInsecureKey); v != nullptr && !v->empty()) {
    std::optional<bool> b = ParseBoolText(*v);
    if (!b) {
      Error cause = errors::New(base::Sprintf("parsing %q: not a boolean", std::string_view(*v)));
      return errors::Errorf("parsing %s, value must be a boolean: %w",
                            std::string(kProxyAllowInsecureKey), cause);
    }
    cfg.allow_insecure = *b;
  }
  if (const std::string* v = Find(kProxyRootCaCertValsKey); v != nullptr && !v->empty()) {
    cfg.root_cas_vals = Split(*v, ',');
  }
  cfg.client_cert = Get(kProxyClientCertKey);
  cfg.client_cert_val = Get(kProxyClientCertValKey);
  cfg.client_key = Get(kProxyClientKeyKey);
  cfg.client_key_val = Get(kProxyClientKeyValKey);
  cfg.proxy_address = Get(kProxyAddressKey);
  cfg.server_name = Get(kProxyServerNameKey);
  cfg.root_cas = Split(Get(kProxyRootCaCertKey), ' ');
  config::Proxy proxy;
  proxy.client_cfg = std::move(cfg);
  return proxy;
}

std::string OrvellaCfg::ProxyHash() const {
  const std::string* key = Find(kProxyClientKeyValKey);
  if (key == nullptr || key->empty()) return "";

  // The BIO reads the key's bytes in place without copying them, so the string in the map must
  // outlive it.
  BIO* bio = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
  if (bio == nullptr) return "";
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // The reader allocates these three buffers and the caller must release them. The guard does so
  // on every return below; on failure they are still null, which OPENSSL_free accepts.
  struct Free {
    char* name;
    char* header;
    unsigned char* data;
    ~Free() {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  } guard{name, header, data};

  if (ok != 1) {
    // The reader also fails on a block without content, so that case is told apart here to give
    // the same warnings as a block that was read: too short for a private key, wrong type for
    // another block.
    if (std::optional<std::string> empty_type = EmptyPemBlockType(*key)) {
      log::DefaultLogger()->Warn(*empty_type == "PRIVATE KEY"
                                     ? "ProxyHash(): key contents too short"
                                     : "ProxyHash(): key contents are not PEM-encoded private key");
      return "";
    }
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  // Only the PKCS#8 label is accepted. A block labelled "RSA PRIVATE KEY" gets a warning and an
  // empty hash.
  if (std::string_view(name) != "PRIVATE KEY") {
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  if (len < 3) {
    log::DefaultLogger()->Warn("ProxyHash(): key contents too short");
    return "";
  }
  // The instance key and the logs carry this fingerprint, so it must not contain key bytes:
  // take the last three bytes of a SHA-256 digest of the key block instead.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, static_cast<size_t>(len), digest);
  // Three bytes are exactly one base64 group, so the result is four characters without padding.
  return base::Base64StdEncode(
      std::string_view(reinterpret_cast<const char*>(digest) + SHA256_DIGEST_LENGTH - 3, 3));
}

namespace {

// A key present in the configuration wins even when its value is empty; the environment is asked
// only when the key is absent. An empty environment variable counts as unset and leads to the
// error.
base::Result<std::string> FromConfigOrEnv(const std::string* v, std::string_view key,
                                          const char* error) {
  if (v != nullptr) return *v;
  const char* env = std::getenv(std::string(key).c_str());
  if (env != nullptr && *env != '\0') return std::string(env);
  return errors::New(error);
}

}  // namespace

base::Result<std::string> OrvellaCfg::AppURL() const {
  return FromConfigOrEnv(Find(kAppUrlKey), kAppUrlKey,
                         "app URL not set in config. A more recent version of Orvella may be "
                         "required");
}

base::Result<std::string> OrvellaCfg::PluginAppClientSecret() const {
  return FromConfigOrEnv(Find(kAppClientSecretKey), kAppClientSecretKey,
                         "PluginAppClientSecret not set in config");
}

base::Result<std::string> OrvellaCfg::UserFacingDefaultError() const {
  const std::string* v = Find(kUserFacingDefaultErrorKey);
  if (v == nullptr) return errors::New("UserFacingDefaultError not set in config");
  return *v;
}

base::Result<SQLConfig> OrvellaCfg::SQL() const {
  struct Item {
    std::string_view key;
    const char* missing;
    const char* invalid;
    int64_t SQLConfig::*field;
  };
  // Pairs each key with its two error texts and the field it fills. A further integer setting
  // needs only a row here, and the row order decides which problem is reported when several values
  // are bad.
  static const Item kItems[] = {
      {kSqlMaxOpenConnsDefaultKey, "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer",
       &SQLConfig::default_max_open_conns},
      {kSqlMaxIdleConnsDefaultKey, "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer",
       &SQLConfig::default_max_idle_conns},
      {kSqlMaxConnLifetimeSecondsDefaultKey,
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer",
       &SQLConfig::default_max_conn_lifetime_seconds},
      {kSqlRowLimitKey, "RowLimit not set in config", "RowLimit in config is not a valid integer",
       &SQLConfig::row_limit},
  };
  SQLConfig sql;
  // The four settings are all required; the first missing or malformed one ends the call, so a
  // partly filled SQLConfig is never returned.
  for (const Item& item : kItems) {
    const std::string* v = Find(item.key);
    if (v == nullptr) return errors::New(item.missing);
    std::optional<int64_t> n = ParseDecimalInt64(*v);
    if (!n) return errors::New(item.invalid);
    sql.*item.field = *n;
  }
  return sql;
}

bool OrvellaCfg::Equal(const OrvellaCfg& other) const {
  // Two configurations without a map are equal, but one without a map differs from one whose map
  // is empty.
  if (!config_ || !other.config_) return !config_ && !other.config_;
  // Equal sizes make the one-way lookup below enough: if each key here is found there, the other
  // map has no room for an extra one.
  if (config_->size() != other.config_->size()) return false;
  for (const auto& [k, v] : *config_) {
    auto it = other.config_->find(k);
    if (it == other.config_->end() || it->second != v) return false;
  }
  return true;
}

// Lists keys that were added, removed or changed. Swapping the two sides gives the same keys,
// though perhaps in another order. A missing map counts as an empty one here, unlike in Equal.
std::vector<std::string> OrvellaCfg::Diff(const OrvellaCfg& other) const {
  std::vector<std::string> keys;
  if (!config_ && !other.config_) return keys;
  if (!config_) {
    for (const auto& kv : *other.config_) keys.push_back(kv.first);
    return keys;
  }
  if (!other.config_) {
    for (const auto& kv : *config_) keys.push_back(kv.first);
    return keys;
  }
  for (const auto& [k, v] : *config_) {
    auto it = other.config_->find(k);
    if (it == other.config_->end() || it->second != v) keys.push_back(k);
  }
  // Adds only keys absent from this map; changed values were listed by the first loop and would
  // otherwise appear twice.
  for (const auto& kv : *other.config_) {
    if (config_->find(kv.first) == config_->end()) keys.push_back(kv.first);
  }
  return keys;
}

// ---- context -------------------------------------------------------------------------------

namespace {
const base::ContextKey<OrvellaCfg> kOrvellaCfgKey("orvella config");
}  // namespace

base::Context ContextWithOrvellaConfig(const base::Context& ctx, OrvellaCfg cfg) {
  return ctx.With(kOrvellaCfgKey, std::move(cfg));
}

OrvellaCfg OrvellaConfigFromContext(const base::Context& ctx) {
  const OrvellaCfg* cfg = ctx.Value(kOrvellaCfgKey);
  // Falls back to a configuration with an empty map, so callers need no null check and their
  // lookups simply find nothing set.
  if (cfg == nullptr || !cfg->present()) return OrvellaCfg(ConfigMap{});
  return *cfg;
}

}  // namespace tarnix::config
