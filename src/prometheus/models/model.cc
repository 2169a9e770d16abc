/*
 * Converts between the JSON text of a query and QueryModel, in both directions. DecodeQueryModel
 * parses the text, reads the model's own members through an ObjectReader and passes the whole
 * document to ReadCommonProperties for the common ones. WriteQueryModel builds the text by hand
 * with ObjectWriter so that the key order is fixed, and splices in the common members that the
 * backend writes. Scopes and filters have a read helper and a write counterpart here, which must
 * be kept in step when a field is added.
 */
#include "prometheus/models/model.h"

#include <cctype>
#include <limits>

#include "base/format.h"
#include "prometheus/models/json_reader.h"

namespace tarnix::prometheus::models {
namespace {

using base::JSON;
using internal::KindName;
using internal::ObjectReader;

// Replaces `out` only after the entire array has been read; an absent or null member, or an error,
// leaves it unchanged. A null element yields a default ScopeFilter, so the positions of the others
// are kept.
void ReadFilters(ObjectReader& parent, std::string_view key, std::vector<ScopeFilter>& out) {
  const JSON* v = parent.Find(key);
  if (!v) return;
  if (!v->is_array()) return parent.Mismatch(key, *v, "[]ScopeFilter");
  std::vector<ScopeFilter> filters;
  for (const JSON& item : *v) {
    ScopeFilter f;
    if (!item.is_null()) {
      if (!item.is_object()) return parent.Mismatch(key, item, "ScopeFilter");
      ObjectReader r(item, "ScopeFilter");
      r.String("key", f.key);
      r.String("value", f.value);
      r.StringList("values", f.values);
      r.String("operator", f.op);
      // The nested reader keeps its own error, which would be lost with it; handing it to the
      // parent makes the outer decode fail.
      if (!r.error().ok()) return parent.Fail(r.error());
    }
    filters.push_back(std::move(f));
  }
  out = std::move(filters);
}

// Works as ReadFilters does, one level up: the filters of each scope report their errors to `r`,
// and `r` passes its first one on to the parent.
void ReadScopes(ObjectReader& parent, std::vector<ScopeSpec>& out) {
  const JSON* v = parent.Find("scopes");
  if (!v) return;
  if (!v->is_array()) return parent.Mismatch("scopes", *v, "[]ScopeSpec");
  std::vector<ScopeSpec> scopes;
  for (const JSON& item : *v) {
    ScopeSpec spec;
    if (!item.is_null()) {
      if (!item.is_object()) return parent.Mismatch("scopes", item, "ScopeSpec");
      ObjectReader r(item, "ScopeSpec");
      r.String("title", spec.title);
      r.StringList("defaultPath", spec.default_path);
      ReadFilters(r, "filters", spec.filters);
      if (!r.error().ok()) return parent.Fail(r.error());
    }
    scopes.push_back(std::move(spec));
  }
  out = std::move(scopes);
}

// The common query properties, read member by member under their exact keys.
base::Error ReadCommonProperties(const JSON& doc, backend::CommonQueryProperties& common) {
  for (const auto& [key, value] : doc.items()) {
    // The document also holds the model's own keys, so a key that is not a common property is
    // expected here and its result is ignored; only an error ends the loop.
    TARNIX_ASSIGN_OR_RETURN(bool known, backend::ReadCommonQueryProperty(key, value, &common));
    (void)known;
  }
  return {};
}

// Writer of one JSON object with keys in the order they are added.
class ObjectWriter {
 public:
  // The opening brace is written at construction, but there is no closing destructor: Close must
  // be called once, after the last member. Between Key and the next member the caller may append a
  // value straight to the same string, as the flags and nested arrays in WriteQueryModel do.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendJSONString(out_, key);
    out_ += ':';
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    base::AppendJSONString(out_, value);
  }
  void StringList(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      base::AppendJSONString(out_, values[i]);
    }
    out_ += ']';
  }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void WriteFilters(std::string& out, const std::vector<ScopeFilter>& filters) {
  out += '[';
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ',';
    const ScopeFilter& f = filters[i];
    ObjectWriter w(out);
    w.String("key", f.key);
    w.String("value", f.value);
    if (!f.values.empty()) w.StringList("values", f.values);
    w.String("operator", f.op);
    w.Close();
  }
  out += ']';
}

}  // namespace

PromQueryFormat DecodePromQueryFormat(const JSON& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == kFormatTimeSeries || s == kFormatTable || s == kFormatHeatmap) return s;
    return kFormatTimeSeries;
  }
  // Compared as a double, so 2 and 2.0 both mean "table", while 1 or 2.5 falls through to
  // "time_series".
  if (value.is_number()) {
    const double n = value.get<double>();
    if (n == 2) return kFormatTable;
    if (n == 3) return kFormatHeatmap;
  }
  return kFormatTimeSeries;
}

base::Result<QueryModel> DecodeQueryModel(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(JSON doc, base::ParseJSON(json));
  QueryModel m;
  // A JSON null gives a model with all defaults, not an error.
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return errors::New(
        base::Sprintf("json: cannot unmarshal %s into value of type QueryModel", KindName(doc)));
  }
  ObjectReader r(doc, "QueryModel");
  // Find returns nullptr for an absent or null format, so the field then stays empty;
  // DecodePromQueryFormat would have turned it into "time_series".
  if (const JSON* v = r.Find("format")) m.format = DecodePromQueryFormat(*v);
  r.String("expr", m.expr);
  r.Bool("range", m.range);
  r.Bool("instant", m.instant);
  r.Bool("exemplar", m.exemplar);
  r.String("editorMode", m.editor_mode);
  r.Int64("intervalFactor", m.interval_factor);
  r.String("legendFormat", m.legend_format);
  ReadScopes(r, m.scopes);
  ReadFilters(r, "adhocFilters", m.adhoc_filters);
  r.StringList("groupByKeys", m.group_by_keys);
  // Errors are checked in stages, which fixes the one reported: a bad member above wins over a bad
  // common property, and that wins over a bad "utcOffsetSec" or "interval".
  if (!r.error().ok()) return r.error();
  TARNIX_RETURN_IF_ERROR(ReadCommonProperties(doc, m.common));
  r.Int64("utcOffsetSec", m.utc_offset_sec);
  r.String("interval", m.interval);
  if (!r.error().ok()) return r.error();
  return m;
}

std::string WriteQueryModel(const QueryModel& m) {
  std::string out;
  ObjectWriter w(out);
  if (!m.format.empty()) w.String("format", m.format);
  // Written even when empty, so the object has at least one member before the common properties
  // are appended.
  w.String("expr", m.expr);
  // These two helpers let `w` place the comma and the key, then append the unquoted literal to the
  // string that `w` also writes to.
  auto flag = [&](std::string_view key, bool v) {
    if (v) {
      w.Key(key);
      out += "true";
    }
  };
  auto integer = [&](std::string_view key, int64_t v) {
    if (v != 0) {
      w.Key(key);
      out += std::to_string(v);
    }
  };
  flag("range", m.range);
  flag("instant", m.instant);
  flag("exemplar", m.exemplar);
  if (!m.editor_mode.empty()) w.String("editorMode", m.editor_mode);
  integer("intervalFactor", m.interval_factor);
  if (!m.legend_format.empty()) w.String("legendFormat", m.legend_format);
  if (!m.scopes.empty()) {
    w.Key("scopes");
    out += '[';
    for (size_t i = 0; i < m.scopes.size(); ++i) {
      if (i) out += ',';
      const ScopeSpec& s = m.scopes[i];
      ObjectWriter sw(out);
      sw.String("title", s.title);
      // Within a scope, title, path and filters are written even when empty; the omission of empty
      // values applies to the scope list as a whole.
      sw.StringList("defaultPath", s.default_path);
      sw.Key("filters");
      WriteFilters(out, s.filters);
      sw.Close();
    }
    out += ']';
  }
  if (!m.adhoc_filters.empty()) {
    w.Key("adhocFilters");
    WriteFilters(out, m.adhoc_filters);
  }
  if (!m.group_by_keys.empty()) w.StringList("groupByKeys", m.group_by_keys);
  // The common properties in their own order; an empty refId is left out like every other
  // empty value of the model.
  std::string common;
  backend::AppendCommonQueryProperties(common, m.common);
  constexpr std::string_view kEmptyRefId = R"("refId":"")";
  std::string_view members = common;
  // Only a leading empty refId is cut, along with the comma after it:
  // "refId":"","maxDataPoints":100 becomes "maxDataPoints":100.
  if (m.common.ref_id.empty() && members.substr(0, kEmptyRefId.size()) == kEmptyRefId) {
    members.remove_prefix(kEmptyRefId.size());
    if (!members.empty() && members.front() == ',') members.remove_prefix(1);
  }
  if (!members.empty()) {
    // The spliced text bypasses `w`, so its comma is added by hand. That is correct because "expr"
    // always precedes it, and `w` then continues with a comma of its own.
    out += ',';
    out += members;
  }
  integer("utcOffsetSec", m.utc_offset_sec);
  if (!m.interval.empty()) w.String("interval", m.interval);
  w.Close();
  return out;
}

}  // namespace tarnix::prometheus::models
