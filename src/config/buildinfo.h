// Build information embedded in the executable at build time: the build time, the plugin ID
// and the release version, as a JSON text. Immutable, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarnix::config::buildinfo {

struct Info {
  int64_t time = 0;  // milliseconds since the Unix epoch
  std::string plugin_id;
  std::string version;

  // {"time":...,"pluginID":...,"version":...}, each member left out when zero or empty.
  // A JSON value keeps its members sorted by key; MarshalJSON keeps the order above.
  base::JSON ToJSON() const;
  std::string MarshalJSON() const;
};

// The JSON text written into the executable by the build.
std::string_view EmbeddedJSON();
// Decodes a build information text; fails with "build info was not set when this was
// compiled" when it is empty.
base::Result<Info> Parse(std::string_view json);
// Parse(EmbeddedJSON()).
base::Result<Info> GetBuildInfo();

}  // namespace tarnix::config::buildinfo
