// The server's build information ("api/v1/status/buildinfo", read through the resource
// pass-through) and the heuristics derived from it: which kind of Prometheus-compatible server
// answers (plain "Prometheus", or "Halvane" when the build information lists features) and
// whether it offers the ruler API. Value types and pure functions apart from the lookup;
// thread-safe.
#pragma once

#include <map>
#include <string>

#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "prometheus/resource/resource.h"

namespace tarnix::prometheus::health {

// What a build-info or heuristics request carries.
struct BuildInfoRequest {
  config::PluginContext plugin_context;
};
struct HeuristicsRequest {
  config::PluginContext plugin_context;
};

struct BuildInfoResponseData {
  std::string version;                          // "version"
  std::string revision;                         // "revision"
  std::string branch;                           // "branch"
  std::map<std::string, std::string> features;  // "features"
  std::string build_user;                       // "buildUser"
  std::string build_date;                       // "buildDate"
  std::string go_version;                       // "goVersion"
};

struct BuildInfoResponse {
  std::string status;  // "status"
  BuildInfoResponseData data;
};

inline constexpr std::string_view kPrometheusApplication = "Prometheus";
inline constexpr std::string_view kHalvaneApplication = "Halvane";

struct Heuristics {
  std::string application;  // "Prometheus" or "Halvane"
  bool ruler_api_enabled = false;

  // {"application":...,"features":{"rulerApiEnabled":...}}.
  std::string MarshalJSON() const;
};

// Reads a build-info reply body. Fails with the JSON reader's error.
base::Result<BuildInfoResponse> ParseBuildInfo(std::string_view body);

// Reads "api/v1/status/buildinfo" by GET through `resource`. Fails with the pass-through's
// error, "no build info" for status 404, "failed to unmarshal JSON: %w" for a 200 reply that
// does not decode, and "unexpected response %d" for any other status.
base::Result<BuildInfoResponse> GetBuildInfo(const base::Context& ctx,
                                             const resource::Resource& resource,
                                             const config::PluginContext& pc);

// The heuristics of the server behind `resource`. Fails with "failed to get buildinfo: %w"
// (after the warning "Failed to get prometheus buildinfo").
base::Result<Heuristics> GetHeuristics(const base::Context& ctx, const resource::Resource& resource,
                                       const config::PluginContext& pc, const log::Logger& logger);

}  // namespace tarnix::prometheus::health
