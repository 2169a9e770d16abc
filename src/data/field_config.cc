/*
 * Converts field configurations, with their thresholds, value mappings and data links, to and from
 * JSON. Writers append to the caller's string, partly through Members and partly by hand, and
 * share a `first` flag that tells whether the next member needs a comma. Readers walk a parsed
 * JSON tree, fill a fresh or existing object and return at the first error. FieldConfig works
 * member by member, so an enclosing object can mix these members with its own; AppendJSON and
 * FromJSON wrap that for a configuration standing alone.
 */
#include "data/field_config.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "data/json_members.h"
#include "data/json_read.h"
#include "data/json_text.h"

namespace tarnix::data {

namespace {

using base::Error;
using base::JSON;
using jsontext::Members;

// Stands for a threshold value that is missing or null. ConfFloat64 writes it back as null, so it
// survives a round trip.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---- RFC 3339 times (the time range of data links) -----------------------------------------

base::Result<Time> ParseRFC3339(const std::string& s) {
  auto fail = [&]() {
    return Error::New("parsing time " + base::Quote(s) + " as \"2006-01-02T15:04:05Z07:00\"");
  };
  // Reads exactly n decimal digits starting at `at`. It checks the bounds itself and leaves *out
  // untouched on failure.
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The order matters: the size test comes before the first direct index into s, and num can run
  // ahead of it because it checks its own bounds. The shortest accepted text has 20 characters, 19
  // up to the seconds plus a zone letter, as in "2024-05-06T07:08:09Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return fail();
  }
  // Hour 24 and a leap second written as 60 are both refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return fail();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, since the result holds nanoseconds.
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return fail();
    // Scales a short fraction up to nanoseconds: ".25" gives frac 25 with 2 digits, and seven
    // multiplications make it 250000000. With nine or more digits the loop does not run.
    for (int k = digits; k < 9; k++) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // i stays on the sign here, so the hours are at i + 1, the colon at i + 3 and the minutes at i
    // + 4. The size test guards the direct read of the colon.
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return fail();
    }
    // Seconds east of UTC: "+02:30" gives 9000 and "-05:00" gives -18000.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  // The zone must end the text; anything after it is an error.
  if (i != s.size()) return fail();
  // The offset is subtracted to get from local time to UTC: 12:00 at +02:00 becomes 10:00.
  int64_t secs = base::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return base::FromUnixNanos(secs * 1000000000 + frac);
}

Error ReadTime(const JSON& j, Time* out) {
  // Null is no error and leaves *out as the caller set it.
  if (j.is_null()) return {};
  if (!j.is_string()) return jsonread::TypeError(j, "time");
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

// ---- value mapping results -----------------------------------------------------------------

void AppendResult(std::string& out, const ValueMappingResult& r) {
  out += '{';
  bool first = true;
  Members m(out, &first);
  m.Str("text", r.text);
  m.Str("color", r.color);
  // Index 0 is left out, so the output does not tell an explicit 0 from an unset index.
  if (r.index != 0) m.Int("index", r.index);
  out += '}';
}

// Null gives a default result, and keys other than the three below are passed over. err is fresh
// for each member, so it must be tested inside the loop.
base::Result<ValueMappingResult> ReadResult(const JSON& j) {
  ValueMappingResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) return jsonread::TypeError(j, "ValueMappingResult");
  for (auto it = j.begin(); it != j.end(); ++it) {
    Error err;
    if (it.key() == "text") err = jsonread::Read(it.value(), &r.text);
    if (it.key() == "color") err = jsonread::Read(it.value(), &r.color);
    if (it.key() == "index") err = jsonread::Read(it.value(), &r.index);
    if (!err.ok()) return err;
  }
  return r;
}

// Can fail because the query, the panels state and other raw JSON values may not be writable. On
// failure `out` keeps the unfinished text, so the caller must not use it.
Error AppendDataLink(std::string& out, const DataLink& l) {
  out += '{';
  bool first = true;
  Members m(out, &first);
  m.Str("title", l.title);
  if (l.target_blank) m.Bool("targetBlank", true);
  m.Str("url", l.url);
  if (l.internal) {
    const InternalDataLink& in = *l.internal;
    // Key writes only the name; the value is then appended straight to the same string. The nested
    // object needs its own flag f2, or its first member would get a comma meant for the outer
    // object.
    m.Key("internal");
    out += '{';
    bool f2 = true;
    Members n(out, &f2);
    if (!in.query.is_null()) TARNIX_RETURN_IF_ERROR(n.Value("query", in.query));
    n.Str("datasourceUid", in.datasource_uid);
    n.Str("datasourceName", in.datasource_name);
    if (!in.explore_panels_state.is_null()) {
      TARNIX_RETURN_IF_ERROR(n.Value("panelsState", in.explore_panels_state));
    }
    if (!in.transformations.empty()) {
      n.Key("transformations");
      out += '[';
      for (size_t i = 0; i < in.transformations.size(); i++) {
        if (i) out += ',';
        const auto& t = in.transformations[i];
        out += '{';
        bool f3 = true;
        Members tm(out, &f3);
        tm.Str("type", t.type);
        tm.Str("field", t.field);
        tm.Str("expression", t.expression);
        tm.Str("mapValue", t.map_value);
        out += '}';
      }
      out += ']';
    }
    if (in.range) {
      n.Key("timeRange");
      // Both ends are written whenever a range is present, so the comma can be fixed text and no
      // Members object is needed.
      out += "{\"from\":";
      jsontext::AppendString(out, base::FormatRFC3339Nano(in.range->from));
      out += ",\"to\":";
      jsontext::AppendString(out, base::FormatRFC3339Nano(in.range->to));
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return {};
}

base::Result<DataLink> ReadDataLink(const JSON& j) {
  DataLink l;
  if (j.is_null()) return l;
  if (!j.is_object()) return jsonread::TypeError(j, "DataLink");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const JSON& v = it.value();
    const std::string& k = it.key();
    Error err;
    if (k == "title") err = jsonread::Read(v, &l.title);
    if (k == "targetBlank") err = jsonread::Read(v, &l.target_blank);
    if (k == "url") err = jsonread::Read(v, &l.url);
    // This test must come before the `continue` below, which would otherwise drop the error of a
    // plain member such as title.
    if (!err.ok()) return err;
    if (k != "internal" || v.is_null()) continue;
    if (!v.is_object()) return jsonread::TypeError(v, "InternalDataLink");
    // Filled locally and moved into the link only after all its members have been read without
    // error.
    InternalDataLink in;
    for (auto jt = v.begin(); jt != v.end(); ++jt) {
      const JSON& w = jt.value();
      const std::string& key = jt.key();
      // The query and the panels state are kept as raw JSON without a check of their shape.
      if (key == "query") in.query = w;
      if (key == "panelsState") in.explore_panels_state = w;
      if (key == "datasourceUid") err = jsonread::Read(w, &in.datasource_uid);
      if (key == "datasourceName") err = jsonread::Read(w, &in.datasource_name);
      if (key == "timeRange" && !w.is_null()) {
        if (!w.is_object()) return jsonread::TypeError(w, "TimeRange");
        TimeRange r;
        if (w.contains("from")) err = ReadTime(w["from"], &r.from);
        // "to" is read only if "from" succeeded, so a good "to" cannot overwrite the error. The
        // range may be stored half read, but the test after these branches returns before it is
        // used.
        if (err.ok() && w.contains("to")) err = ReadTime(w["to"], &r.to);
        in.range = r;
      }
      if (key == "transformations" && !w.is_null()) {
        if (!w.is_array()) return jsonread::TypeError(w, "[]LinkTransformationConfig");
        for (const JSON& t : w) {
          if (!t.is_object()) return jsonread::TypeError(t, "LinkTransformationConfig");
          LinkTransformationConfig c;
          // The err.ok() in the condition keeps the first error. Later entries then read no
          // members, and the test after this branch returns the error.
          for (auto tt = t.begin(); tt != t.end() && err.ok(); ++tt) {
            if (tt.key() == "type") err = jsonread::Read(tt.value(), &c.type);
            if (tt.key() == "field") err = jsonread::Read(tt.value(), &c.field);
            if (tt.key() == "expression") err = jsonread::Read(tt.value(), &c.expression);
            if (tt.key() == "mapValue") err = jsonread::Read(tt.value(), &c.map_value);
          }
          in.transformations.push_back(std::move(c));
        }
      }
      if (!err.ok()) return err;
    }
    l.internal = std::move(in);
  }
  return l;
}

void AppendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    jsontext::AppendString(out, v[i]);
  }
  out += ']';
}

// An empty map writes nothing, not even the key. Entries come out in key order because std::map is
// sorted, so equal maps give equal text.
Error AppendJSONMap(Members& m, std::string_view key, const std::map<std::string, JSON>& v) {
  if (v.empty()) return {};
  m.Key(key);
  std::string& out = m.out();
  out += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ',';
    first = false;
    jsontext::AppendString(out, k);
    out += ':';
    TARNIX_RETURN_IF_ERROR(jsontext::AppendValue(out, val));
  }
  out += '}';
  return {};
}

}  // namespace

// ---- ConfFloat64 ---------------------------------------------------------------------------

void ConfFloat64::AppendJSON(std::string& out) const {
  // JSON has no spelling for NaN or the infinities, so all three become null. FromJSON reads null
  // back as negative infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  jsontext::AppendFloat(out, value, 64, jsontext::FloatStyle::kConf);
}

base::Result<ConfFloat64> ConfFloat64::FromJSON(const JSON& j) {
  // Callers for which null means "absent" must test for it before calling, as the range mapper and
  // the min and max members do.
  if (j.is_null()) return ConfFloat64(kNegInf);
  // A number in quotes is refused as well; the message shows the JSON text as it stood.
  if (!j.is_number()) {
    std::string text = j.dump();
    return Error::New("parsing " + base::Quote(text) + ": not a number");
  }
  return ConfFloat64(j.get<double>());
}

// ---- thresholds ----------------------------------------------------------------------------

void Threshold::AppendJSON(std::string& out) const {
  out += "{\"value\":";
  value.AppendJSON(out);
  // Starts as false because "value" has already been written by hand, so the next member gets its
  // comma.
  bool first = false;
  Members m(out, &first);
  m.Str("color", color);
  m.Str("state", state);
  out += '}';
}

// Stricter than the other readers here: null is a type error, and so an entry of null in a steps
// array fails the whole list.
base::Result<Threshold> Threshold::FromJSON(const JSON& j) {
  Threshold t;
  // Set before the loop so that a step with a null or missing value starts at negative infinity
  // and lies below every finite value.
  t.value = kNegInf;
  if (!j.is_object()) return jsonread::TypeError(j, "Threshold");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "value") {
      if (it.value().is_number()) t.value = it.value().get<double>();
    } else if (k == "color") {
      TARNIX_RETURN_IF_ERROR(jsonread::Read(it.value(), &t.color));
    } else if (k == "state") {
      TARNIX_RETURN_IF_ERROR(jsonread::Read(it.value(), &t.state));
    } else {
      // An unknown key is an error here, while ThresholdsConfig::FromJSON passes over keys it does
      // not know.
      return Error::New("unexpected field: " + k);
    }
  }
  return t;
}

void ThresholdsConfig::AppendJSON(std::string& out) const {
  out += "{\"mode\":";
  jsontext::AppendString(out, mode);
  out += ",\"steps\":[";
  // Steps keep their stored order, and no steps at all still give an empty array.
  for (size_t i = 0; i < steps.size(); i++) {
    if (i) out += ',';
    steps[i].AppendJSON(out);
  }
  out += "]}";
}

base::Result<ThresholdsConfig> ThresholdsConfig::FromJSON(const JSON& j) {
  ThresholdsConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return jsonread::TypeError(j, "ThresholdsConfig");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "mode") TARNIX_RETURN_IF_ERROR(jsonread::Read(it.value(), &c.mode));
    // A null list counts as no steps. Steps are added in input order without sorting.
    if (it.key() == "steps" && !it.value().is_null()) {
      if (!it.value().is_array()) return jsonread::TypeError(it.value(), "[]Threshold");
      for (const JSON& s : it.value()) {
        TARNIX_ASSIGN_OR_RETURN(Threshold t, Threshold::FromJSON(s));
        c.steps.push_back(t);
      }
    }
  }
  return c;
}

// ---- value mappings ------------------------------------------------------------------------

void AppendValueMappingsJSON(std::string& out, const ValueMappings& mappings) {
  out += '[';
  for (size_t i = 0; i < mappings.size(); i++) {
    if (i) out += ',';
    const ValueMapping& vm = mappings[i];
    if (const auto* v = std::get_if<ValueMapper>(&vm)) {
      out += "{\"type\":\"value\",\"options\":{";
      bool first = true;
      for (const auto& [k, r] : v->options) {
        if (!first) out += ',';
        first = false;
        jsontext::AppendString(out, k);
        out += ':';
        AppendResult(out, r);
      }
      out += "}}";
    } else if (const auto* r = std::get_if<RangeValueMapper>(&vm)) {
      out += "{\"type\":\"range\",\"options\":{";
      // The comma can follow each bound directly because "result" is written in every case. With
      // only a lower bound of 1 the options read {"from":1,"result":{...}}.
      if (r->from) {
        out += "\"from\":";
        r->from->AppendJSON(out);
        out += ',';
      }
      if (r->to) {
        out += "\"to\":";
        r->to->AppendJSON(out);
        out += ',';
      }
      out += "\"result\":";
      AppendResult(out, r->result);
      out += "}}";
    } else {
      // The last alternative is taken without a test, so std::get would throw if the variant
      // gained a fourth type not handled above.
      const auto& s = std::get<SpecialValueMapper>(vm);
      out += "{\"type\":\"special\",\"options\":{\"match\":";
      jsontext::AppendString(out, s.match);
      out += ",\"result\":";
      AppendResult(out, s.result);
      out += "}}";
    }
  }
  out += ']';
}

base::Result<ValueMappings> ValueMappingsFromJSON(const JSON& j) {
  ValueMappings out;
  if (j.is_null()) return out;
  if (!j.is_array()) return jsonread::TypeError(j, "ValueMappings");
  for (const JSON& e : j) {
    if (!e.is_object()) return jsonread::TypeError(e, "ValueMapping");
    std::string type;
    if (e.contains("type")) {
      const JSON& t = e["type"];
      // A type that is not a string is turned into its JSON text so that the final branch can
      // report it: 5 ends as "unknown mapping type: 5". A missing type leaves the name empty and
      // ends there too.
      type = t.is_string() ? t.get<std::string>() : t.dump();
    }
    // Missing options become null, which each mapper below accepts and answers with its default
    // contents.
    JSON options = e.contains("options") ? e["options"] : JSON();
    if (!options.is_null() && !options.is_object()) {
      return jsonread::TypeError(options, "mapping options");
    }
    if (type == "value") {
      ValueMapper v;
      if (options.is_object()) {
        for (auto it = options.begin(); it != options.end(); ++it) {
          // The option's key is the map key, and its value is the result given for it.
          TARNIX_ASSIGN_OR_RETURN(v.options[it.key()], ReadResult(it.value()));
        }
      }
      out.push_back(std::move(v));
    } else if (type == "range") {
      RangeValueMapper r;
      if (options.is_object()) {
        // Null must be caught here. ConfFloat64::FromJSON would make it negative infinity, a real
        // bound, where an absent one is meant; for "to" that would put the upper end below every
        // number.
        if (options.contains("from") && !options["from"].is_null()) {
          TARNIX_ASSIGN_OR_RETURN(r.from, ConfFloat64::FromJSON(options["from"]));
        }
        if (options.contains("to") && !options["to"].is_null()) {
          TARNIX_ASSIGN_OR_RETURN(r.to, ConfFloat64::FromJSON(options["to"]));
        }
        if (options.contains("result")) {
          TARNIX_ASSIGN_OR_RETURN(r.result, ReadResult(options["result"]));
        }
      }
      out.push_back(std::move(r));
    } else if (type == "special") {
      SpecialValueMapper s;
      if (options.is_object()) {
        if (options.contains("match"))
          TARNIX_RETURN_IF_ERROR(jsonread::Read(options["match"], &s.match));
        if (options.contains("result")) {
          TARNIX_ASSIGN_OR_RETURN(s.result, ReadResult(options["result"]));
        }
      }
      out.push_back(std::move(s));
    } else {
      return Error::New("unknown mapping type: " + type);
    }
  }
  return out;
}

// ---- FieldConfig ---------------------------------------------------------------------------

Error FieldConfig::AppendJSONMembers(std::string& out, bool* first) const {
  // `first` belongs to the caller, so these members can continue an object that already has some,
  // and the caller can add more afterwards.
  Members m(out, first);
  m.Str("displayName", display_name);
  m.Str("displayNameFromDS", display_name_from_ds);
  m.Str("path", path);
  m.Str("description", description);
  // Tests whether the option is set, not its value, so an explicit false is written.
  if (filterable) m.Bool("filterable", *filterable);
  if (writeable) m.Bool("writeable", *writeable);
  m.Str("unit", unit);
  if (decimals) m.Int("decimals", *decimals);
  // A bound that is set but not finite is written as null, which ReadJSONMember takes as absent.
  if (min) {
    m.Key("min");
    min->AppendJSON(out);
  }
  if (max) {
    m.Key("max");
    max->AppendJSON(out);
  }
  // An interval of 0 counts as unset and is left out.
  if (interval != 0) TARNIX_RETURN_IF_ERROR(m.Float("interval", interval));
  if (!mappings.empty()) {
    m.Key("mappings");
    AppendValueMappingsJSON(out, mappings);
  }
  if (thresholds) {
    m.Key("thresholds");
    thresholds->AppendJSON(out);
  }
  TARNIX_RETURN_IF_ERROR(AppendJSONMap(m, "color", color));
  if (!links.empty()) {
    m.Key("links");
    out += '[';
    for (size_t i = 0; i < links.size(); i++) {
      if (i) out += ',';
      TARNIX_RETURN_IF_ERROR(AppendDataLink(out, links[i]));
    }
    out += ']';
  }
  m.Str("noValue", no_value);
  if (type_config) {
    m.Key("type");
    out += '{';
    if (type_config->enum_config) {
      const EnumFieldConfig& e = *type_config->enum_config;
      // "text" is written even when empty, which lets each later list start with a fixed comma. A
      // type configuration without an enum gives an empty object.
      out += "\"enum\":{\"text\":";
      AppendStrings(out, e.text);
      if (!e.color.empty()) {
        out += ",\"color\":";
        AppendStrings(out, e.color);
      }
      if (!e.icon.empty()) {
        out += ",\"icon\":";
        AppendStrings(out, e.icon);
      }
      if (!e.description.empty()) {
        out += ",\"description\":";
        AppendStrings(out, e.description);
      }
      out += '}';
    }
    out += '}';
  }
  TARNIX_RETURN_IF_ERROR(AppendJSONMap(m, "custom", custom));
  return {};
}

Error FieldConfig::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  TARNIX_RETURN_IF_ERROR(AppendJSONMembers(out, &first));
  out += '}';
  return {};
}

// Reads one member into this object. *known turns false only for a key that no branch handles,
// which is not an error by itself; a known key with a bad value returns an error with *known true.
Error FieldConfig::ReadJSONMember(const std::string& k, const JSON& v, bool* known) {
  *known = true;
  if (k == "displayName") return jsonread::Read(v, &display_name);
  if (k == "displayNameFromDS") return jsonread::Read(v, &display_name_from_ds);
  if (k == "path") return jsonread::Read(v, &path);
  if (k == "description") return jsonread::Read(v, &description);
  if (k == "unit") return jsonread::Read(v, &unit);
  if (k == "noValue") return jsonread::Read(v, &no_value);
  if (k == "filterable" || k == "writeable") {
    std::optional<bool>& target = k == "filterable" ? filterable : writeable;
    // Null leaves the current value alone, unlike min and max below, where it clears the value.
    if (v.is_null()) return {};
    bool b = false;
    // Read into a local first, so a failed read leaves the member as it was.
    TARNIX_RETURN_IF_ERROR(jsonread::Read(v, &b));
    target = b;
    return {};
  }
  if (k == "decimals") {
    if (v.is_null()) return {};
    uint64_t n = 0;
    // The limit 0xffff is the largest uint16_t, so the cast that follows loses nothing.
    TARNIX_RETURN_IF_ERROR(jsonread::ReadUint(v, 0xffff, &n));
    decimals = static_cast<uint16_t>(n);
    return {};
  }
  if (k == "min" || k == "max") {
    std::optional<ConfFloat64>& target = k == "min" ? min : max;
    // An optional member reads null as absent.
    if (v.is_null()) {
      target.reset();
      return {};
    }
    TARNIX_ASSIGN_OR_RETURN(target, ConfFloat64::FromJSON(v));
    return {};
  }
  if (k == "interval") return jsonread::Read(v, &interval);
  if (k == "mappings") {
    // Null empties the list here, because ValueMappingsFromJSON answers it with an empty one.
    TARNIX_ASSIGN_OR_RETURN(mappings, ValueMappingsFromJSON(v));
    return {};
  }
  if (k == "thresholds") {
    if (v.is_null()) return {};
    TARNIX_ASSIGN_OR_RETURN(thresholds, ThresholdsConfig::FromJSON(v));
    return {};
  }
  if (k == "color") return jsonread::Read(v, &color);
  if (k == "custom") return jsonread::Read(v, &custom);
  if (k == "links") {
    if (v.is_null()) return {};
    if (!v.is_array()) return jsonread::TypeError(v, "[]DataLink");
    // A new list replaces the old one instead of adding to it. If an entry fails, the links read
    // before it stay in place.
    links.clear();
    for (const JSON& l : v) {
      TARNIX_ASSIGN_OR_RETURN(DataLink link, ReadDataLink(l));
      links.push_back(std::move(link));
    }
    return {};
  }
  if (k == "type") {
    if (v.is_null()) return {};
    if (!v.is_object()) return jsonread::TypeError(v, "FieldTypeConfig");
    // Built apart and stored only at the end, so an error in the enum part leaves the earlier
    // type_config untouched. An object without "enum" still sets type_config, matching the empty
    // object the writer gives.
    FieldTypeConfig tc;
    if (v.contains("enum") && !v["enum"].is_null()) {
      const JSON& e = v["enum"];
      if (!e.is_object()) return jsonread::TypeError(e, "EnumFieldConfig");
      EnumFieldConfig ec;
      if (e.contains("text")) TARNIX_RETURN_IF_ERROR(jsonread::Read(e["text"], &ec.text));
      if (e.contains("color")) TARNIX_RETURN_IF_ERROR(jsonread::Read(e["color"], &ec.color));
      if (e.contains("icon")) TARNIX_RETURN_IF_ERROR(jsonread::Read(e["icon"], &ec.icon));
      if (e.contains("description")) {
        TARNIX_RETURN_IF_ERROR(jsonread::Read(e["description"], &ec.description));
      }
      tc.enum_config = std::move(ec);
    }
    type_config = std::move(tc);
    return {};
  }
  *known = false;
  return {};
}

base::Result<FieldConfig> FieldConfig::FromJSON(const JSON& j) {
  FieldConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return jsonread::TypeError(j, "FieldConfig");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // ReadJSONMember sets the flag before anything else. It is not looked at here, so unknown keys
    // are passed over, while the first bad value ends the read.
    bool known;
    TARNIX_RETURN_IF_ERROR(c.ReadJSONMember(it.key(), it.value(), &known));
  }
  return c;
}

}  // namespace tarnix::data
