/*
 * Fetches the server's build information, decodes its JSON and condenses it into a small summary.
 * GetHeuristics calls GetBuildInfo, which passes a 200 body to ParseBuildInfo; a failure travels
 * back up the same way and gains a prefix at each level, so a decoding error ends as "failed to
 * get buildinfo: failed to unmarshal JSON: ...". Decoding tolerates absent and null members but
 * rejects those of another type.
 */
#include "prometheus/health/buildinfo.h"

#include "base/format.h"
#include "base/json.h"

namespace tarnix::prometheus::health {
namespace {

using base::JSON;

base::Error Mismatch(std::string_view field, const JSON& v, std::string_view type) {
  return errors::New("json: cannot unmarshal " + std::string(base::JSONTypeName(v)) +
                     " into field " + std::string(field) + " of type " + std::string(type));
}

// A missing or null key leaves `out` untouched, so the field keeps its empty default and no error
// is raised. `key` is what is looked up; `field` serves only as the dotted path in the error text.
base::Error ReadString(const JSON& object, std::string_view key, std::string_view field,
                       std::string& out) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return base::Error();
  if (!it->is_string()) return Mismatch(field, *it, "string");
  out = it->get<std::string>();
  return base::Error();
}

}  // namespace

// Only `application` needs the JSON string writer, since the rest is fixed text. With "Halvane"
// and true the result is {"application":"Halvane","features":{"rulerApiEnabled":true}}.
std::string Heuristics::MarshalJSON() const {
  std::string out = "{\"application\":";
  base::AppendJSONString(out, application);
  out += ",\"features\":{\"rulerApiEnabled\":";
  out += ruler_api_enabled ? "true" : "false";
  out += "}}";
  return out;
}

base::Result<BuildInfoResponse> ParseBuildInfo(std::string_view body) {
  TARNIX_ASSIGN_OR_RETURN(JSON doc, base::ParseJSON(body));
  BuildInfoResponse out;
  // A body of just `null` counts as an empty response, while any other value that is not an object
  // fails below.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return errors::New("json: cannot unmarshal " + std::string(base::JSONTypeName(doc)) +
                       " into value of type BuildInfoResponse");
  }
  TARNIX_RETURN_IF_ERROR(ReadString(doc, "status", "BuildInfoResponse.status", out.status));
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_object()) return Mismatch("BuildInfoResponse.data", *data, "BuildInfoResponseData");
  BuildInfoResponseData& d = out.data;
  // Pairs each JSON key with the member it fills. The pointers lead into `out` through `d`, so
  // reading a field writes straight into the result.
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &d.version},      {"revision", &d.revision},    {"branch", &d.branch},
      {"buildUser", &d.build_user}, {"buildDate", &d.build_date}, {"goVersion", &d.go_version},
  };
  for (const auto& [key, field] : fields) {
    TARNIX_RETURN_IF_ERROR(
        ReadString(*data, key, std::string("BuildInfoResponse.data.") + key, *field));
  }
  auto features = data->find("features");
  if (features != data->end() && !features->is_null()) {
    if (!features->is_object()) {
      return Mismatch("BuildInfoResponse.data.features", *features, "map[string]string");
    }
    // One value that is not a string fails the whole body, so a caller never receives a partly
    // filled map.
    for (auto it = features->begin(); it != features->end(); ++it) {
      if (!it->is_string()) {
        return Mismatch("BuildInfoResponse.data.features", *it, "string");
      }
      d.features[it.key()] = it->get<std::string>();
    }
  }
  return out;
}

base::Result<BuildInfoResponse> GetBuildInfo(const base::Context& ctx,
                                             const resource::Resource& resource,
                                             const config::PluginContext& pc) {
  backend::CallResourceRequest req;
  req.plugin_context = pc;
  req.path = "api/v1/status/buildinfo";
  req.method = "GET";
  TARNIX_ASSIGN_OR_RETURN(backend::CallResourceResponse res, resource.Execute(ctx, req));
  // Tested before the general check, which would otherwise report this case as "unexpected
  // response 404".
  if (res.status == 404) return errors::New("no build info");
  if (res.status != 200) return errors::Errorf("unexpected response %d", res.status);
  base::Result<BuildInfoResponse> parsed = ParseBuildInfo(res.body);
  if (!parsed.ok()) return errors::Errorf("failed to unmarshal JSON: %w", parsed.error());
  return parsed;
}

base::Result<Heuristics> GetHeuristics(const base::Context& ctx, const resource::Resource& resource,
                                       const config::PluginContext& pc, const log::Logger& logger) {
  base::Result<BuildInfoResponse> info = GetBuildInfo(ctx, resource, pc);
  if (!info.ok()) {
    logger.Warn("Failed to get prometheus buildinfo", "err", info.error().Message());
    return errors::Errorf("failed to get buildinfo: %w", info.error());
  }
  Heuristics h;
  // Only the presence of an entry counts, not its key or value: a single feature is enough to
  // select Halvane with the ruler API. Otherwise `ruler_api_enabled` keeps its default, false.
  if (!info->data.features.empty()) {
    h.application = std::string(kHalvaneApplication);
    h.ruler_api_enabled = true;
  } else {
    h.application = std::string(kPrometheusApplication);
  }
  return h;
}

}  // namespace tarnix::prometheus::health
