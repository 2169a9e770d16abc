/*
 * Converts between a query's JSON object and its typed form. Reading offers each member to the
 * common-property reader first and keeps whatever that does not recognise as raw JSON, so
 * properties specific to a data source survive. Writing emits the common members first and the
 * additional ones after them, which relies on refId being written unconditionally. Helpers report
 * failures as error values, and the first one stops the read.
 */
#include "backend/query_properties.h"

#include "base/format.h"
#include "config/config.h"

namespace tarnix::backend {

using base::Error;
using base::JSON;

namespace {

Error TypeError(const JSON& v, std::string_view what) {
  return errors::New(base::Sprintf("json: cannot unmarshal %s into %s",
                                   v.is_number() ? "number" : base::JSONTypeName(v), what));
}

// Null counts as absent: it succeeds and leaves the target as it was, so callers keep their
// default.
Error ReadString(const JSON& v, std::string_view what, std::string* out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, what);
  *out = v.get<std::string>();
  return Error();
}

// Accepts integers and floats with a whole value: 5.0 is stored as 5, while 5.5 changes when cast
// to an integer and back and so ends in the type error. Null leaves the target untouched.
Error ReadInt(const JSON& v, std::string_view what, int64_t* out) {
  if (v.is_null()) return Error();
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      *out = static_cast<int64_t>(d);
      return Error();
    }
  }
  return TypeError(v, what);
}

// The short form "abc" sets just the uid; the object form may set any of the three members, and
// its other keys are ignored.
base::Result<DataSourceRef> ReadDataSourceRef(const JSON& v) {
  DataSourceRef ref;
  if (v.is_string()) {
    ref.uid = v.get<std::string>();
    return ref;
  }
  // Null is refused here too, unlike in ReadResultAssertions, which turns it into defaults.
  if (!v.is_object()) return errors::New("expected string or object");
  for (const auto& [k, x] : v.items()) {
    if (k == "type") {
      TARNIX_RETURN_IF_ERROR(ReadString(x, "DataSourceRef.type", &ref.type));
    } else if (k == "uid") {
      TARNIX_RETURN_IF_ERROR(ReadString(x, "DataSourceRef.uid", &ref.uid));
    } else if (k == "apiVersion") {
      TARNIX_RETURN_IF_ERROR(ReadString(x, "DataSourceRef.apiVersion", &ref.api_version));
    }
  }
  return ref;
}

base::Result<ResultAssertions> ReadResultAssertions(const JSON& v) {
  ResultAssertions ra;
  if (v.is_null()) return ra;
  if (!v.is_object()) return TypeError(v, "ResultAssertions");
  for (const auto& [k, x] : v.items()) {
    if (k == "type") {
      std::string t;
      TARNIX_RETURN_IF_ERROR(ReadString(x, "ResultAssertions.type", &t));
      ra.type = data::FrameType(t);
    } else if (k == "typeVersion") {
      if (x.is_null()) continue;
      // The array test and the size test must precede the element tests, since indexing past the
      // end of a const JSON array is undefined. [0, 1] is accepted; [0, -1] and [0, 1, 2] are
      // refused.
      if (!x.is_array() || x.size() != 2 || !x[0].is_number_unsigned() ||
          !x[1].is_number_unsigned()) {
        return TypeError(x, "ResultAssertions.typeVersion");
      }
      ra.type_version = data::FrameTypeVersion{x[0].get<uint32_t>(), x[1].get<uint32_t>()};
    } else if (k == "maxFrames") {
      TARNIX_RETURN_IF_ERROR(ReadInt(x, "ResultAssertions.maxFrames", &ra.max_frames));
    }
  }
  return ra;
}

}  // namespace

// Keys match exactly, including case, so "refID" is not a common property. A recognised key
// returns true even when its value is null and nothing was stored, which keeps such members out of
// the additional ones. On an error, properties stored by earlier calls remain in the record.
base::Result<bool> ReadCommonQueryProperty(std::string_view key, const JSON& v,
                                           CommonQueryProperties* p) {
  if (key == "refId") {
    TARNIX_RETURN_IF_ERROR(ReadString(v, "refId", &p->ref_id));
  } else if (key == "queryType") {
    TARNIX_RETURN_IF_ERROR(ReadString(v, "queryType", &p->query_type));
  } else if (key == "hide") {
    if (!v.is_null()) {
      if (!v.is_boolean()) return TypeError(v, "hide");
      p->hide = v.get<bool>();
    }
  } else if (key == "intervalMs") {
    if (!v.is_null()) {
      if (!v.is_number()) return TypeError(v, "intervalMs");
      p->interval_ms = v.get<double>();
    }
  } else if (key == "datasourceId") {
    TARNIX_RETURN_IF_ERROR(ReadInt(v, "datasourceId", &p->datasource_id));
  } else if (key == "maxDataPoints") {
    // Both 100 and "100" are accepted and store 100. Null reaches the last branch and is an error,
    // unlike for most other keys here.
    if (v.is_number()) {
      TARNIX_RETURN_IF_ERROR(ReadInt(v, "maxDataPoints", &p->max_data_points));
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      std::optional<int64_t> n = config::ParseDecimalInt64(s);
      if (!n) {
        return errors::New(base::Sprintf("parsing %q: not an integer", std::string_view(s)));
      }
      p->max_data_points = *n;
    } else {
      return errors::New("expected number or string for maxDataPoints");
    }
  } else if (key == "timeRange") {
    if (!v.is_null()) {
      if (!v.is_object()) return TypeError(v, "TimeRange");
      // The range is filled in a local value and moved in at the end, so a bad bound leaves the
      // previous one in place. An empty object still sets the optional, with both texts empty.
      QueryTimeRange tr;
      for (const auto& [k, x] : v.items()) {
        if (k == "from") TARNIX_RETURN_IF_ERROR(ReadString(x, "TimeRange.from", &tr.from));
        if (k == "to") TARNIX_RETURN_IF_ERROR(ReadString(x, "TimeRange.to", &tr.to));
      }
      p->time_range = std::move(tr);
    }
  } else if (key == "resultAssertions") {
    if (!v.is_null()) {
      TARNIX_ASSIGN_OR_RETURN(ResultAssertions ra, ReadResultAssertions(v));
      p->result_assertions = std::move(ra);
    }
  } else if (key == "datasource") {
    // There is no null check before this call, so "datasource": null fails the read.
    TARNIX_ASSIGN_OR_RETURN(DataSourceRef ref, ReadDataSourceRef(v));
    p->datasource = std::move(ref);
  } else {
    return false;
  }
  return true;
}

base::Result<GenericDataQuery> ReadGenericDataQuery(const JSON& obj) {
  GenericDataQuery q;
  if (obj.is_null()) return q;
  if (!obj.is_object()) return TypeError(obj, "DataQuery");
  for (const auto& [key, v] : obj.items()) {
    TARNIX_ASSIGN_OR_RETURN(bool known, ReadCommonQueryProperty(key, v, &q.common));
    // The raw value is copied under its original key, so it can be written back later without this
    // code knowing its meaning.
    if (!known) q.additional[key] = v;
  }
  return q;
}

base::Result<GenericDataQuery> ParseGenericDataQuery(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(JSON doc, base::ParseJSON(json));
  return ReadGenericDataQuery(doc);
}

// The refId member is written even when its text is empty, so the output is not empty and the
// result is true. The caller supplies the braces and may put a comma before whatever it appends
// next.
bool AppendCommonQueryProperties(std::string& out, const CommonQueryProperties& p) {
  bool first = true;
  // Writes the separating comma, if needed, then the key and colon. Each call must be followed
  // directly by exactly one value, or the text stops being valid JSON.
  auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, key);
    out += ':';
  };
  member("refId");
  base::AppendJSONString(out, p.ref_id);
  if (p.result_assertions) {
    member("resultAssertions");
    out += '{';
    bool inner_first = true;
    if (!p.result_assertions->type.empty()) {
      out += "\"type\":";
      base::AppendJSONString(out, p.result_assertions->type.String());
      inner_first = false;
    }
    // The version pair is written even for an empty type, so the comma depends on whether a type
    // preceded it: {"type":"x","typeVersion":[0,1]} or {"typeVersion":[0,1]}.
    if (!inner_first) out += ',';
    out += "\"typeVersion\":[" + std::to_string(p.result_assertions->type_version.major) + "," +
           std::to_string(p.result_assertions->type_version.minor) + "]";
    if (p.result_assertions->max_frames != 0) {
      out += ",\"maxFrames\":" + std::to_string(p.result_assertions->max_frames);
    }
    out += '}';
  }
  if (p.time_range) {
    member("timeRange");
    out += "{\"from\":";
    base::AppendJSONString(out, p.time_range->from);
    out += ",\"to\":";
    base::AppendJSONString(out, p.time_range->to);
    out += '}';
  }
  if (p.datasource) {
    member("datasource");
    // Empty texts are left out of this object, and the loop below skips what it does not find. A
    // reference read from the short form "abc" is therefore written as {"uid":"abc"}.
    JSON ref = JSON::object();
    if (!p.datasource->type.empty()) ref["type"] = p.datasource->type;
    if (!p.datasource->uid.empty()) ref["uid"] = p.datasource->uid;
    if (!p.datasource->api_version.empty()) ref["apiVersion"] = p.datasource->api_version;
    // Members in declaration order: type, uid, apiVersion.
    out += '{';
    bool f = true;
    for (const char* k : {"type", "uid", "apiVersion"}) {
      auto it = ref.find(k);
      if (it == ref.end()) continue;
      if (!f) out += ',';
      f = false;
      base::AppendJSONString(out, k);
      out += ':';
      base::AppendJSONString(out, it->get<std::string>());
    }
    out += '}';
  }
  // Zero and negative numbers count as unset, here and for maxDataPoints and intervalMs below.
  if (p.datasource_id > 0) {
    member("datasourceId");
    out += std::to_string(p.datasource_id);
  }
  if (!p.query_type.empty()) {
    member("queryType");
    base::AppendJSONString(out, p.query_type);
  }
  if (p.max_data_points > 0) {
    member("maxDataPoints");
    out += std::to_string(p.max_data_points);
  }
  if (p.interval_ms > 0) {
    member("intervalMs");
    base::AppendJSONFloat(out, p.interval_ms);
  }
  if (p.hide) {
    member("hide");
    out += "true";
  }
  return !first;
}

// With ref_id "A" and one additional member, the result is {"refId":"A","expr":"up"}. The leading
// comma in the loop is valid because refId always comes before it. Additional keys follow in the
// map's sorted order, so equal queries give the same text.
std::string WriteGenericDataQuery(const GenericDataQuery& q) {
  std::string out = "{";
  AppendCommonQueryProperties(out, q.common);
  for (const auto& [k, v] : q.additional) {
    out += ',';
    base::AppendJSONString(out, k);
    out += ':';
    base::AppendJSON(out, v);
  }
  out += '}';
  return out;
}

}  // namespace tarnix::backend
