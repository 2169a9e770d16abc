/*
 * Turns frame metadata into a JSON object and back. Writing appends to a string the caller owns,
 * and one flag per object decides where commas go; empty strings, empty lists and a null custom
 * value leave no member, while typeVersion is written even when zero. Reading starts from default
 * values and overwrites them member by member, so absent keys keep their defaults and the first
 * failure ends the read. Unknown keys of the metadata object and of a notice are skipped.
 */
#include "data/frame_meta.h"

#include "data/json_members.h"
#include "data/json_read.h"
#include "data/json_text.h"

namespace tarnix::data {

namespace {

using base::Error;
using base::JSON;

Error AppendStat(std::string& out, const QueryStat& s) {
  out += '{';
  bool first = true;
  // The config keys and "value" share one object and one flag, so the comma before "value" depends
  // on whether a config key was written ahead of it.
  TARNIX_RETURN_IF_ERROR(s.AppendJSONMembers(out, &first));
  jsontext::Members m(out, &first);
  TARNIX_RETURN_IF_ERROR(m.Float("value", s.value));
  out += '}';
  return {};
}

void AppendNotice(std::string& out, const Notice& n) {
  out += "{\"severity\":";
  jsontext::AppendString(out, NoticeSeverityString(n.severity));
  out += ",\"text\":";
  jsontext::AppendString(out, n.text);
  // Severity and text are already in the object, so the flag starts false and the next member
  // brings its own comma. An info notice with text "hi", no link and inspect kError gives
  // {"severity":"info","text":"hi","inspect":2}.
  bool first = false;
  jsontext::Members m(out, &first);
  m.Str("link", n.link);
  if (n.inspect != InspectType::kNone) m.Int("inspect", static_cast<int>(n.inspect));
  out += '}';
}

base::Result<Notice> ReadNotice(const JSON& j) {
  Notice n;
  if (!j.is_object()) return jsonread::TypeError(j, "Notice");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const JSON& v = it.value();
    // Null has to be passed over here, since the string check below would reject it; the severity
    // then stays at info.
    if (k == "severity" && !v.is_null()) {
      if (!v.is_string()) return jsonread::TypeError(v, "NoticeSeverity");
      TARNIX_ASSIGN_OR_RETURN(n.severity, ParseNoticeSeverity(v.get<std::string>()));
    }
    if (k == "text") TARNIX_RETURN_IF_ERROR(jsonread::Read(v, &n.text));
    if (k == "link") TARNIX_RETURN_IF_ERROR(jsonread::Read(v, &n.link));
    if (k == "inspect" && !v.is_null()) {
      int64_t i = 0;
      TARNIX_RETURN_IF_ERROR(jsonread::Read(v, &i));
      n.inspect = static_cast<InspectType>(i);
    }
  }
  return n;
}

}  // namespace

// Eight values count as known: four time series, three numeric and log-lines. The empty type and
// heatmap-cells do not.
bool FrameType::IsKnownType() const { return IsTimeSeries() || IsNumeric() || IsLogs(); }

// Compares whole values, not the prefix, so an unlisted "timeseries-x" is not a time series.
bool FrameType::IsTimeSeries() const {
  return value_ == kFrameTypeTimeSeriesWide || value_ == kFrameTypeTimeSeriesLong ||
         value_ == kFrameTypeTimeSeriesMany || value_ == kFrameTypeTimeSeriesMulti;
}

bool FrameType::IsNumeric() const {
  return value_ == kFrameTypeNumericWide || value_ == kFrameTypeNumericLong ||
         value_ == kFrameTypeNumericMulti;
}

// An empty kind does not mean an unknown type: log-lines is known and still gives "".
FrameTypeKind FrameType::Kind() const {
  if (IsTimeSeries()) return "timeseries";
  if (IsNumeric()) return "numeric";
  return "";
}

std::string FrameTypeVersion::String() const {
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string NoticeSeverityString(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::kInfo:
      return "info";
    case NoticeSeverity::kWarning:
      return "warning";
    case NoticeSeverity::kError:
      return "error";
  }
  return "";
}

// The match is exact and in lower case; "Warning" and the empty string both fail.
base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s) {
  if (s == "info") return NoticeSeverity::kInfo;
  if (s == "warning") return NoticeSeverity::kWarning;
  if (s == "error") return NoticeSeverity::kError;
  return Error::New("unrecognized notice severity " + std::string(s));
}

std::string InspectTypeString(InspectType t) {
  switch (t) {
    case InspectType::kNone:
      return "";
    case InspectType::kMeta:
      return "meta";
    case InspectType::kError:
      return "error";
    case InspectType::kData:
      return "data";
    case InspectType::kStats:
      return "stats";
  }
  return "";
}

// Members appear in the order of the calls below, and a default FrameMeta gives
// {"typeVersion":[0,0]}. On failure the text appended so far stays in out, so the caller must drop
// it or cut it back.
Error FrameMeta::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  jsontext::Members m(out, &first);
  m.Str("type", type.String());
  m.Key("typeVersion");
  out += '[';
  jsontext::AppendUint(out, type_version.major);
  out += ',';
  jsontext::AppendUint(out, type_version.minor);
  out += ']';
  m.Str("path", path);
  m.Str("pathSeparator", path_separator);
  // Value writes its key unconditionally, so null is filtered out here to leave the member out.
  if (!custom.is_null()) TARNIX_RETURN_IF_ERROR(m.Value("custom", custom));
  if (!stats.empty()) {
    m.Key("stats");
    out += '[';
    for (size_t i = 0; i < stats.size(); i++) {
      if (i) out += ',';
      TARNIX_RETURN_IF_ERROR(AppendStat(out, stats[i]));
    }
    out += ']';
  }
  if (!notices.empty()) {
    m.Key("notices");
    out += '[';
    for (size_t i = 0; i < notices.size(); i++) {
      if (i) out += ',';
      AppendNotice(out, notices[i]);
    }
    out += ']';
  }
  m.Str("channel", channel);
  m.Str("preferredVisualisationType", preferred_visualization);
  m.Str("preferredVisualisationPluginId", preferred_visualization_plugin_id);
  m.Str("executedQueryString", executed_query_string);
  m.Str("dataTopic", data_topic);
  if (!unique_row_id_fields.empty()) {
    m.Key("uniqueRowIdFields");
    out += '[';
    for (size_t i = 0; i < unique_row_id_fields.size(); i++) {
      if (i) out += ',';
      jsontext::AppendInt(out, unique_row_id_fields[i]);
    }
    out += ']';
  }
  out += '}';
  return {};
}

base::Result<std::string> FrameMeta::ToJSON() const {
  std::string s;
  TARNIX_RETURN_IF_ERROR(AppendJSON(s));
  return s;
}

base::Result<FrameMeta> FrameMeta::FromJSON(const JSON& j) {
  FrameMeta meta;
  if (j.is_null()) return meta;
  if (!j.is_object()) return jsonread::TypeError(j, "FrameMeta");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const JSON& v = it.value();
    // Fresh for each member. Branches that read a single value set it for the check at the end of
    // the loop, list branches return directly, and an unknown key leaves it without an error.
    Error err;
    if (k == "type") {
      std::string t;
      err = jsonread::Read(v, &t);
      meta.type = t;
    } else if (k == "typeVersion") {
      if (v.is_null()) continue;
      if (!v.is_array() || v.size() != 2) return jsonread::TypeError(v, "FrameTypeVersion");
      // The zeros matter because ReadUint leaves its output alone on null: [null,3] reads as 0.3.
      // The limit passed below makes the narrowing to 32 bits lossless, so [1,4294967296] fails
      // instead of wrapping to 1.0.
      uint64_t a = 0, b = 0;
      TARNIX_RETURN_IF_ERROR(jsonread::ReadUint(v[0], 0xffffffffu, &a));
      TARNIX_RETURN_IF_ERROR(jsonread::ReadUint(v[1], 0xffffffffu, &b));
      meta.type_version = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    } else if (k == "path") {
      err = jsonread::Read(v, &meta.path);
    } else if (k == "pathSeparator") {
      err = jsonread::Read(v, &meta.path_separator);
    } else if (k == "custom") {
      meta.custom = v;
    } else if (k == "stats") {
      if (v.is_null()) continue;
      if (!v.is_array()) return jsonread::TypeError(v, "[]QueryStat");
      for (const JSON& s : v) {
        // A null list is skipped above, but a null element inside the list is an error.
        if (!s.is_object()) return jsonread::TypeError(s, "QueryStat");
        QueryStat stat;
        for (auto st = s.begin(); st != s.end(); ++st) {
          // "value" belongs to QueryStat itself; other keys go to the FieldConfig reader, whose
          // known result is not consulted here.
          if (st.key() == "value") {
            TARNIX_RETURN_IF_ERROR(jsonread::Read(st.value(), &stat.value));
            continue;
          }
          bool known;
          TARNIX_RETURN_IF_ERROR(stat.ReadJSONMember(st.key(), st.value(), &known));
        }
        meta.stats.push_back(std::move(stat));
      }
    } else if (k == "notices") {
      if (v.is_null()) continue;
      if (!v.is_array()) return jsonread::TypeError(v, "[]Notice");
      for (const JSON& n : v) {
        TARNIX_ASSIGN_OR_RETURN(Notice notice, ReadNotice(n));
        meta.notices.push_back(std::move(notice));
      }
    } else if (k == "channel") {
      err = jsonread::Read(v, &meta.channel);
    } else if (k == "preferredVisualisationType") {
      err = jsonread::Read(v, &meta.preferred_visualization);
    } else if (k == "preferredVisualisationPluginId") {
      err = jsonread::Read(v, &meta.preferred_visualization_plugin_id);
    } else if (k == "executedQueryString") {
      err = jsonread::Read(v, &meta.executed_query_string);
    } else if (k == "dataTopic") {
      err = jsonread::Read(v, &meta.data_topic);
    } else if (k == "uniqueRowIdFields") {
      if (v.is_null()) continue;
      if (!v.is_array()) return jsonread::TypeError(v, "[]int");
      for (const JSON& n : v) {
        // Declared inside the loop so that a null element adds 0 and not the previous number:
        // [2,null] gives 2 and 0.
        int64_t i = 0;
        TARNIX_RETURN_IF_ERROR(jsonread::Read(n, &i));
        meta.unique_row_id_fields.push_back(i);
      }
    }
    if (!err.ok()) return err;
  }
  return meta;
}

}  // namespace tarnix::data
