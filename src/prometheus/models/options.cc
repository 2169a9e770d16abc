/*
 * Reads the options of a data source from its JSON settings. ParsePromOptions decodes the text
 * with DecodeOptions, normalises the HTTP method with ApplyDefaults and then checks it with
 * Validate, in that order. DecodeOptions also serves PromOptionKeys, which runs it on an empty
 * object just to collect the keys it looks up. A new option therefore needs only a field and a
 * read in DecodeOptions to appear in both.
 */
#include "prometheus/models/options.h"

#include <cctype>

#include "base/format.h"
#include "base/json.h"
#include "prometheus/models/json_reader.h"

namespace tarnix::prometheus::models {
namespace {

using base::JSON;
using internal::ObjectReader;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps "not given" apart from "given as empty": an absent or null member leaves `out` unset,
// while "" sets it to an empty string. A value of another type is reported by r.String and also
// leaves `out` unset.
void ReadOptionalString(ObjectReader& r, std::string_view key, std::optional<std::string>& out) {
  if (const JSON* v = r.Find(key)) {
    std::string s;
    r.String(key, s);
    if (v->is_string()) out = std::move(s);
  }
}

// The list is built aside and stored only when every element has been read. A null element becomes
// a destination with an empty name and no optional fields.
void ReadDestinations(ObjectReader& r, std::vector<ExemplarTraceIDDestination>& out) {
  constexpr std::string_view kKey = "exemplarTraceIdDestinations";
  const JSON* v = r.Find(kKey);
  if (!v) return;
  if (!v->is_array()) return r.Mismatch(kKey, *v, "[]ExemplarTraceIdDestination");
  std::vector<ExemplarTraceIDDestination> list;
  for (const JSON& item : *v) {
    ExemplarTraceIDDestination d;
    if (!item.is_null()) {
      if (!item.is_object()) return r.Mismatch(kKey, item, "ExemplarTraceIdDestination");
      ObjectReader dr(item, "ExemplarTraceIdDestination");
      dr.String("name", d.name);
      ReadOptionalString(dr, "url", d.url);
      ReadOptionalString(dr, "urlDisplayLabel", d.url_display_label);
      ReadOptionalString(dr, "datasourceUid", d.datasource_uid);
      // Passes the element's error to the outer reader, whose check at the end of DecodeOptions
      // makes the whole decode fail.
      if (!dr.error().ok()) return r.Fail(dr.error());
    }
    list.push_back(std::move(d));
  }
  out = std::move(list);
}

// Decodes the options; `keys`, when given, receives every top-level key looked up.
base::Result<PromOptions> DecodeOptions(std::string_view text,
                                        std::vector<std::string>* keys = nullptr) {
  TARNIX_ASSIGN_OR_RETURN(JSON doc, base::ParseJSON(text));
  PromOptions o;
  if (doc.is_null()) return o;
  if (!doc.is_object()) {
    return errors::New(base::Sprintf("json: cannot unmarshal %s into value of type PromOptions",
                                     internal::KindName(doc)));
  }
  ObjectReader r(doc, "PromOptions");
  // Has to come before the first lookup, or the keys read earlier would be missing from the list.
  // Nested destination objects use readers of their own, so their keys are not recorded.
  r.RecordKeysInto(keys);
  // The order of these reads is the order of the keys that PromOptionKeys returns, and with
  // several wrong types the first one read here is reported.
  r.String("authType", o.auth_type);
  r.String("defaultRegion", o.default_region);
  r.String("profile", o.profile);
  r.Bool("manageAlerts", o.manage_alerts);
  r.Bool("allowAsRecordingRulesTarget", o.allow_as_recording_rules_target);
  r.String("alertmanagerUid", o.alertmanager_uid);
  r.Bool("disableOrvellaCache", o.disable_orvella_cache);
  r.String("httpMethod", o.http_method);
  r.String("timeInterval", o.time_interval);
  r.String("queryTimeout", o.query_timeout);
  r.String("customQueryParameters", o.custom_query_parameters);
  r.Double("maxSamplesProcessedWarningThreshold", o.max_samples_processed_warning_threshold);
  r.Double("maxSamplesProcessedErrorThreshold", o.max_samples_processed_error_threshold);
  r.Bool("queryStatsEnabled", o.query_stats_enabled);
  r.String("prometheusType", o.prometheus_type);
  r.String("prometheusVersion", o.prometheus_version);
  r.Bool("disableMetricsLookup", o.disable_metrics_lookup);
  r.String("cacheLevel", o.cache_level);
  r.String("defaultEditor", o.default_editor);
  r.Bool("incrementalQuerying", o.incremental_querying);
  r.String("incrementalQueryOverlapWindow", o.incremental_query_overlap_window);
  r.Bool("disableRecordingRules", o.disable_recording_rules);
  r.Bool("oauthPassThru", o.oauth_pass_thru);
  r.Bool("seriesEndpoint", o.series_endpoint);
  // Int64 alone could not tell an absent limit from 0, since both would leave `limit` at 0. Find
  // comes first so that series_limit is set only for a member that is present and not null; an
  // explicit 0 is stored as 0.
  if (r.Find("seriesLimit")) {
    int64_t limit = 0;
    r.Int64("seriesLimit", limit);
    if (r.error().ok()) o.series_limit = limit;
  }
  ReadDestinations(r, o.exemplar_trace_id_destinations);
  if (!r.error().ok()) return r.error();
  return o;
}

}  // namespace

void PromOptions::ApplyDefaults() {
  // " get " becomes "GET", and a method of white space only counts as empty and becomes "POST".
  std::string method = TrimSpace(http_method);
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  http_method = method.empty() ? "POST" : std::move(method);
}

base::Error PromOptions::Validate() const {
  // Upper-cases a copy, so "get" passes even without ApplyDefaults, but nothing is trimmed here
  // and " get" fails. The message quotes the method as it is stored.
  std::string method = http_method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty() || method == "GET" || method == "POST") return {};
  return errors::Errorf("invalid httpMethod %q: must be GET or POST", http_method);
}

std::vector<std::string> PromOptionKeys() {
  // The text must be an object: for "null" DecodeOptions returns before any lookup and the list
  // would be empty. The decoded options are of no interest, hence the discarded result.
  std::vector<std::string> keys;
  (void)DecodeOptions("{}", &keys);
  return keys;
}

base::Result<PromOptions> ParsePromOptions(const DataSourceInstanceSettings& settings) {
  const std::string_view text =
      settings.json_data.empty() ? std::string_view("{}") : std::string_view(settings.json_data);
  base::Result<PromOptions> decoded = DecodeOptions(text);
  if (!decoded.ok()) return errors::Errorf("error unmarshalling JSONData: %w", decoded.error());
  PromOptions options = std::move(decoded).value();
  // Must precede Validate, which would reject a method with surrounding white space such as " post
  // ".
  options.ApplyDefaults();
  TARNIX_RETURN_IF_ERROR(options.Validate());
  return options;
}

}  // namespace tarnix::prometheus::models
