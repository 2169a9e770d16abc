#include "prometheus/models/model.h"

#include <cctype>
#include <limits>

#include "base/format.h"

namespace tarnix::prometheus::models {
namespace {

using base::Json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The JSON kind in the words of decoding messages.
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Reads the members of one JSON object into typed fields. A member is found by its exact key,
// else by a key equal to it without regard to case. The first type mismatch is kept as the
// error; null members leave the field unchanged.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string record)
      : object_(object), record_(std::move(record)) {}

  const Json* Find(std::string_view key) const {
    auto it = object_.find(key);
    if (it != object_.end()) return it->is_null() ? nullptr : &*it;
    for (auto m = object_.begin(); m != object_.end(); ++m) {
      if (EqualFold(m.key(), key)) return m->is_null() ? nullptr : &*m;
    }
    return nullptr;
  }

  void String(std::string_view key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Mismatch(key, *v, "string");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const Json* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Mismatch(key, *v, "bool");
      }
    }
  }
  void Int64(std::string_view key, int64_t& out) {
    if (const Json* v = Find(key)) ReadInt64(key, *v, out);
  }
  void Double(std::string_view key, double& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        Mismatch(key, *v, "float64");
      }
    }
  }
  void StringList(std::string_view key, std::vector<std::string>& out) {
    if (const Json* v = Find(key)) ReadStringList(key, *v, out);
  }

  void ReadInt64(std::string_view key, const Json& v, int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      Mismatch(key, v, "int64");
    }
  }
  void ReadStringList(std::string_view key, const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return Mismatch(key, v, "[]string");
    std::vector<std::string> list;
    for (const Json& item : v) {
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.push_back(item.get<std::string>());
      } else {
        return Mismatch(key, item, "string");
      }
    }
    out = std::move(list);
  }

  void Fail(base::Error err) {
    if (!error_) error_ = std::move(err);
  }
  void Mismatch(std::string_view key, const Json& v, std::string_view type) {
    Fail(errors::New(base::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s",
                                   KindName(v), record_, key, type)));
  }
  const base::Error& error() const { return error_; }

 private:
  const Json& object_;
  std::string record_;
  base::Error error_;
};

void ReadFilters(ObjectReader& parent, std::string_view key, std::vector<ScopeFilter>& out) {
  const Json* v = parent.Find(key);
  if (!v) return;
  if (!v->is_array()) return parent.Mismatch(key, *v, "[]ScopeFilter");
  std::vector<ScopeFilter> filters;
  for (const Json& item : *v) {
    ScopeFilter f;
    if (!item.is_null()) {
      if (!item.is_object()) return parent.Mismatch(key, item, "ScopeFilter");
      ObjectReader r(item, "ScopeFilter");
      r.String("key", f.key);
      r.String("value", f.value);
      r.StringList("values", f.values);
      r.String("operator", f.op);
      if (r.error()) return parent.Fail(r.error());
    }
    filters.push_back(std::move(f));
  }
  out = std::move(filters);
}

void ReadScopes(ObjectReader& parent, std::vector<ScopeSpec>& out) {
  const Json* v = parent.Find("scopes");
  if (!v) return;
  if (!v->is_array()) return parent.Mismatch("scopes", *v, "[]ScopeSpec");
  std::vector<ScopeSpec> scopes;
  for (const Json& item : *v) {
    ScopeSpec spec;
    if (!item.is_null()) {
      if (!item.is_object()) return parent.Mismatch("scopes", item, "ScopeSpec");
      ObjectReader r(item, "ScopeSpec");
      r.String("title", spec.title);
      r.StringList("defaultPath", spec.default_path);
      ReadFilters(r, "filters", spec.filters);
      if (r.error()) return parent.Fail(r.error());
    }
    scopes.push_back(std::move(spec));
  }
  out = std::move(scopes);
}

void ReadCommonProperties(ObjectReader& r, QueryModel& m) {
  r.String("refId", m.ref_id);
  r.String("queryType", m.query_type);
  r.Bool("hide", m.hide);
  r.Double("intervalMs", m.interval_ms);
  r.Int64("datasourceId", m.datasource_id);
  if (const Json* v = r.Find("maxDataPoints")) {
    if (v->is_number()) {
      r.ReadInt64("maxDataPoints", *v, m.max_data_points);
    } else if (v->is_string()) {
      const std::string& text = v->get_ref<const std::string&>();
      try {
        size_t used = 0;
        long long n = std::stoll(text, &used, 10);
        if (used != text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
          throw std::invalid_argument(text);
        }
        m.max_data_points = n;
      } catch (const std::exception&) {
        r.Fail(errors::New("strconv.ParseInt: parsing " + base::Quote(text) + ": invalid syntax"));
      }
    } else {
      r.Fail(errors::New("expected number or string for maxDataPoints"));
    }
  }
  if (const Json* v = r.Find("timeRange")) {
    if (v->is_object()) {
      QueryTimeRangeText tr;
      ObjectReader tr_reader(*v, "TimeRange");
      tr_reader.String("from", tr.from);
      tr_reader.String("to", tr.to);
      if (tr_reader.error()) r.Fail(tr_reader.error());
      m.time_range = tr;
    } else {
      r.Mismatch("timeRange", *v, "TimeRange");
    }
  }
  if (const Json* v = r.Find("datasource")) {
    if (v->is_string()) {
      m.datasource = DataSourceRef{"", v->get<std::string>(), ""};
    } else if (v->is_object()) {
      DataSourceRef ref;
      ObjectReader ref_reader(*v, "DataSourceRef");
      ref_reader.String("type", ref.type);
      ref_reader.String("uid", ref.uid);
      ref_reader.String("apiVersion", ref.api_version);
      if (ref_reader.error()) r.Fail(ref_reader.error());
      m.datasource = ref;
    } else {
      r.Fail(errors::New("expected string or object"));
    }
  }
  if (const Json* v = r.Find("resultAssertions")) m.result_assertions = *v;
}

// Writer of one JSON object with keys in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendJsonString(out_, key);
    out_ += ':';
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    base::AppendJsonString(out_, value);
  }
  void StringList(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      base::AppendJsonString(out_, values[i]);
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

PromQueryFormat DecodePromQueryFormat(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == kFormatTimeSeries || s == kFormatTable || s == kFormatHeatmap) return s;
    return kFormatTimeSeries;
  }
  if (value.is_number()) {
    const double n = value.get<double>();
    if (n == 2) return kFormatTable;
    if (n == 3) return kFormatHeatmap;
  }
  return kFormatTimeSeries;
}

base::Result<QueryModel> DecodeQueryModel(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(Json doc, base::ParseJson(json));
  QueryModel m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return errors::New(
        base::Sprintf("json: cannot unmarshal %s into value of type QueryModel", KindName(doc)));
  }
  ObjectReader r(doc, "QueryModel");
  if (const Json* v = r.Find("format")) m.format = DecodePromQueryFormat(*v);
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
  ReadCommonProperties(r, m);
  r.Int64("utcOffsetSec", m.utc_offset_sec);
  r.String("interval", m.interval);
  if (r.error()) return r.error();
  return m;
}

std::string WriteQueryModel(const QueryModel& m) {
  std::string out;
  ObjectWriter w(out);
  if (!m.format.empty()) w.String("format", m.format);
  w.String("expr", m.expr);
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
  if (!m.ref_id.empty()) w.String("refId", m.ref_id);
  if (m.result_assertions && !m.result_assertions->is_null()) {
    w.Key("resultAssertions");
    base::AppendJson(out, *m.result_assertions);
  }
  if (m.time_range) {
    w.Key("timeRange");
    ObjectWriter tw(out);
    tw.String("from", m.time_range->from);
    tw.String("to", m.time_range->to);
    tw.Close();
  }
  if (m.datasource) {
    w.Key("datasource");
    ObjectWriter dw(out);
    if (!m.datasource->type.empty()) dw.String("type", m.datasource->type);
    if (!m.datasource->uid.empty()) dw.String("uid", m.datasource->uid);
    if (!m.datasource->api_version.empty()) dw.String("apiVersion", m.datasource->api_version);
    dw.Close();
  }
  integer("datasourceId", m.datasource_id);
  if (!m.query_type.empty()) w.String("queryType", m.query_type);
  integer("maxDataPoints", m.max_data_points);
  if (m.interval_ms != 0) {
    w.Key("intervalMs");
    base::AppendJsonFloat(out, m.interval_ms);
  }
  flag("hide", m.hide);
  integer("utcOffsetSec", m.utc_offset_sec);
  if (!m.interval.empty()) w.String("interval", m.interval);
  w.Close();
  return out;
}

}  // namespace tarnix::prometheus::models
