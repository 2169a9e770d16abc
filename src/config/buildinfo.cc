/*
 * Decodes the embedded build information and writes it back out as JSON. Reading goes from the
 * embedded text through Parse into an Info, where absent members keep their defaults. Writing
 * leaves out members that hold those defaults, so such an Info becomes an empty object.
 */
#include "config/buildinfo.h"

#include "base/format.h"
#include "config/build_info_json.h"

namespace tarnix::config::buildinfo {

base::JSON Info::ToJSON() const {
  base::JSON j = base::JSON::object();
  if (time != 0) j["time"] = time;
  if (!plugin_id.empty()) j["pluginID"] = plugin_id;
  if (!version.empty()) j["version"] = version;
  return j;
}

std::string Info::MarshalJSON() const {
  std::string out = "{";
  auto member = [&out](std::string_view key) {
    // A length above 1 means a member already follows the opening brace, so the first one written
    // gets no comma whichever fields are empty.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, key);
    out += ':';
  };
  if (time != 0) {
    member("time");
    out += std::to_string(time);
  }
  if (!plugin_id.empty()) {
    member("pluginID");
    base::AppendJSONString(out, plugin_id);
  }
  if (!version.empty()) {
    member("version");
    base::AppendJSONString(out, version);
  }
  out += '}';
  return out;
}

std::string_view EmbeddedJSON() { return kBuildInfoJson; }

namespace {

// Numbers are called "number" here, since JSONTypeName would say "float64"; other kinds use its
// names.
base::Error TypeError(const base::JSON& v, const char* field, const char* type) {
  return errors::New(
      base::Sprintf("json: cannot unmarshal %s into field Info.%s of "
                    "type %s",
                    v.is_number() ? "number" : base::JSONTypeName(v), field, type));
}

}  // namespace

base::Result<Info> Parse(std::string_view json) {
  if (json.empty()) return errors::New("build info was not set when this was compiled");
  TARNIX_ASSIGN_OR_RETURN(base::JSON doc, base::ParseJSON(json));
  Info info;
  if (!doc.is_object()) {
    // A JSON null is accepted and gives an Info with its defaults.
    if (doc.is_null()) return info;
    return errors::New(
        base::Sprintf("json: cannot unmarshal %s into value of type "
                      "buildinfo.Info",
                      base::JSONTypeName(doc)));
  }
  // Unknown keys are ignored, and a null member leaves its field at the default. The first member
  // of the wrong type ends the parse with an error, so no partly filled Info is returned.
  for (const auto& [key, v] : doc.items()) {
    if (key == "time") {
      if (v.is_null()) continue;
      // Tests how the number was written, not its value: 3 passes, but 3.0 is stored as a float
      // and is refused.
      if (!v.is_number_integer()) return TypeError(v, "time", "int64");
      info.time = v.get<int64_t>();
    } else if (key == "pluginID") {
      if (v.is_null()) continue;
      if (!v.is_string()) return TypeError(v, "pluginID", "string");
      info.plugin_id = v.get<std::string>();
    } else if (key == "version") {
      if (v.is_null()) continue;
      if (!v.is_string()) return TypeError(v, "version", "string");
      info.version = v.get<std::string>();
    }
  }
  return info;
}

base::Result<Info> GetBuildInfo() { return Parse(EmbeddedJSON()); }

}  // namespace tarnix::config::buildinfo
