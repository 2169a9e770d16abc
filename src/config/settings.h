// The settings records a host call is made with: the plugin context (who and what the call is
// about), the signed-in user, the data source and app instance settings, and their places in
// the request context.
//
// Records are plain values owned by the call that carries them; they are not synchronised.
// The data source and app settings inside a plugin context are shared (immutable) between
// the copies of that context, so copying a PluginContext is cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "config/config.h"
#include "config/useragent.h"

namespace tarnix::config {

// The group under which settings records travel as admission objects.
inline constexpr std::string_view kPluginGroup = "plugins.orvella.app";

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// The signed-in host user on whose behalf a call is made.
struct User {
  std::string login;
  std::string name;
  std::string email;
  std::string role;
  friend bool operator==(const User&, const User&) = default;
};

// Settings of an app plugin instance.
struct AppInstanceSettings {
  std::string json_data;  // a JSON document
  std::map<std::string, std::string> decrypted_secure_json_data;
  base::Time updated{};
  std::string api_version;

  GroupVersionKind GVK() const {
    return {std::string(kPluginGroup), api_version, "AppInstanceSettings"};
  }
};

// One configured data source instance.
struct DataSourceInstanceSettings {
  int64_t id = 0;
  std::string uid;
  std::string type;  // the plugin ID of the enclosing plugin context (not on the wire)
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basic_auth_enabled = false;
  std::string basic_auth_user;
  std::string json_data;                                          // the instance's options
  std::map<std::string, std::string> decrypted_secure_json_data;  // the instance's secrets
  base::Time updated{};
  std::string api_version;

  GroupVersionKind GVK() const {
    return {std::string(kPluginGroup), api_version, "DataSourceInstanceSettings"};
  }
};

// Who and what a call is about; copied by value into every request record.
struct PluginContext {
  int64_t org_id = 0;
  std::string plugin_id;
  std::string plugin_version;
  std::optional<User> user;  // absent when the host sent none
  std::shared_ptr<const AppInstanceSettings> app_instance_settings;  // null when absent
  std::shared_ptr<const DataSourceInstanceSettings> data_source_instance_settings;  // null: absent
  OrvellaCfg orvella_config;            // always present after conversion
  std::optional<UserAgent> user_agent;  // absent when empty or malformed
  std::string api_version;
  std::string namespace_;
};

// ---- request context entries --------------------------------------------------------------

// A child of `ctx` carrying a copy of the plugin context.
base::Context WithPluginContext(const base::Context& ctx, PluginContext pc);
// The plugin context stored by WithPluginContext (an empty one when none).
PluginContext PluginConfigFromContext(const base::Context& ctx);
// A child of `ctx` carrying the user (stored also when absent).
base::Context WithUser(const base::Context& ctx, std::optional<User> user);
// The user stored by WithUser, or absent.
std::optional<User> UserFromContext(const base::Context& ctx);

}  // namespace tarnix::config
