/*
 * Checks how the JSON settings of a data source become PromOptions: defaults, normalisation of the
 * HTTP method, optional fields and error texts. The tests go through ParseJSONData, which varies
 * nothing but the JSON, so a failure points at the handling of that text. Keys that are absent
 * keep zero values, except the method, which becomes POST.
 */
#include "prometheus/models/options.h"

#include <gtest/gtest.h>

namespace tarnix::prometheus::models {
namespace {

// Hands back the parser's result unchanged, so that tests can inspect failures as well as values.
// The URL is a fixed placeholder; nothing is contacted.
base::Result<PromOptions> ParseJSONData(std::string json) {
  DataSourceInstanceSettings settings;
  settings.url = "http://127.0.0.1:9090";
  settings.json_data = std::move(json);
  return ParsePromOptions(settings);
}

// Both null and an object without keys are valid settings. The method is the one field checked
// here that gets a default of its own.
TEST(PromOptionsTest, EmptyJSONDataGivesZeroValuesAndPost) {
  for (const char* json : {"", "{}", "null"}) {
    base::Result<PromOptions> o = ParseJSONData(json);
    ASSERT_TRUE(o.ok()) << json << ": " << o.error().Message();
    EXPECT_EQ(o->http_method, "POST");
    EXPECT_EQ(o->time_interval, "");
    // Unset is kept apart from 0, which is a limit somebody wrote down; SeriesLimit below checks
    // both.
    EXPECT_FALSE(o->series_limit.has_value());
    EXPECT_FALSE(o->query_stats_enabled);
    EXPECT_EQ(o->max_samples_processed_warning_threshold, 0);
    EXPECT_TRUE(o->exemplar_trace_id_destinations.empty());
  }
}

// The method is trimmed and upper-cased before it is checked: " get " becomes "GET", and a value
// of nothing but spaces counts as not given and yields POST. The error quotes the normalised form,
// so "put" is reported as "PUT" and the tab and newline around "delete" are gone.
TEST(PromOptionsTest, HTTPMethod) {
  struct Case {
    const char* json;
    const char* method;  // nullptr: fails
    const char* message;
  };
  const Case cases[] = {
      {R"({"httpMethod":" get "})", "GET", nullptr},
      {R"({"httpMethod":"post"})", "POST", nullptr},
      {R"({"httpMethod":"  "})", "POST", nullptr},
      {R"({"httpMethod":"put"})", nullptr, "invalid httpMethod \"PUT\": must be GET or POST"},
      {R"({"httpMethod":"\tdelete\n"})", nullptr,
       "invalid httpMethod \"DELETE\": must be GET or POST"},
  };
  for (const Case& c : cases) {
    base::Result<PromOptions> o = ParseJSONData(c.json);
    if (c.method) {
      ASSERT_TRUE(o.ok()) << c.json;
      EXPECT_EQ(o->http_method, c.method);
    } else {
      ASSERT_FALSE(o.ok()) << c.json;
      EXPECT_EQ(o.error().Message(), c.message);
    }
  }
}

// null and a missing key both leave the limit unset. Numbers are taken as they are, so 0 and -5
// survive without clamping, and a number in quotes is an error.
TEST(PromOptionsTest, SeriesLimit) {
  EXPECT_FALSE(ParseJSONData(R"({"seriesLimit":null})")->series_limit.has_value());
  EXPECT_FALSE(ParseJSONData(R"({})")->series_limit.has_value());
  EXPECT_EQ(ParseJSONData(R"({"seriesLimit":0})")->series_limit, 0);
  EXPECT_EQ(ParseJSONData(R"({"seriesLimit":-5})")->series_limit, -5);
  EXPECT_FALSE(ParseJSONData(R"({"seriesLimit":"40000"})").ok());
}

// Gives the checked fields values that differ from their defaults, so a misspelt key in the parser
// would leave a default behind and fail here. somethingElse stands for settings the parser does
// not know; its nested content must not disturb the rest.
TEST(PromOptionsTest, EveryKey) {
  base::Result<PromOptions> o = ParseJSONData(R"({
    "authType": "sigv4", "defaultRegion": "eu-west-1", "profile": "p", "manageAlerts": true,
    "allowAsRecordingRulesTarget": true, "alertmanagerUid": "am", "disableOrvellaCache": true,
    "httpMethod": "GET", "timeInterval": "30s", "queryTimeout": "60s",
    "customQueryParameters": "a=1&b=2", "maxSamplesProcessedWarningThreshold": 1000000,
    "maxSamplesProcessedErrorThreshold": 0.5, "queryStatsEnabled": true,
    "prometheusType": "Mimir", "prometheusVersion": "2.9.1", "disableMetricsLookup": true,
    "cacheLevel": "Low", "defaultEditor": "code", "incrementalQuerying": true,
    "incrementalQueryOverlapWindow": "10m", "disableRecordingRules": true,
    "oauthPassThru": true, "seriesEndpoint": true, "seriesLimit": 40000,
    "exemplarTraceIdDestinations": [{"name": "traceID", "datasourceUid": "tempo"},
                                    {"name": "t2", "url": "http://x/${__value.raw}",
                                     "urlDisplayLabel": "open"}],
    "sigv4Service": "aps", "somethingElse": [1, {"x": null}]})");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->auth_type, "sigv4");
  EXPECT_EQ(o->default_region, "eu-west-1");
  EXPECT_EQ(o->profile, "p");
  EXPECT_TRUE(o->manage_alerts && o->allow_as_recording_rules_target && o->disable_orvella_cache);
  EXPECT_EQ(o->alertmanager_uid, "am");
  EXPECT_EQ(o->http_method, "GET");
  EXPECT_EQ(o->time_interval, "30s");
  EXPECT_EQ(o->query_timeout, "60s");
  EXPECT_EQ(o->custom_query_parameters, "a=1&b=2");
  EXPECT_EQ(o->max_samples_processed_warning_threshold, 1000000);
  // The thresholds hold fractions: 0.5 must not be cut to 0.
  EXPECT_EQ(o->max_samples_processed_error_threshold, 0.5);
  EXPECT_TRUE(o->query_stats_enabled);
  EXPECT_EQ(o->prometheus_type, "Mimir");
  EXPECT_EQ(o->prometheus_version, "2.9.1");
  EXPECT_TRUE(o->disable_metrics_lookup && o->incremental_querying && o->disable_recording_rules &&
              o->oauth_pass_thru && o->series_endpoint);
  EXPECT_EQ(o->cache_level, "Low");
  EXPECT_EQ(o->default_editor, "code");
  EXPECT_EQ(o->incremental_query_overlap_window, "10m");
  EXPECT_EQ(o->series_limit, 40000);
  // ASSERT stops the test on a wrong size, before the elements are indexed.
  ASSERT_EQ(o->exemplar_trace_id_destinations.size(), 2u);
  EXPECT_EQ(o->exemplar_trace_id_destinations[0].name, "traceID");
  EXPECT_EQ(o->exemplar_trace_id_destinations[0].datasource_uid, "tempo");
  // The first destination links by data source uid and has no url key, so its url stays unset
  // instead of becoming an empty string.
  EXPECT_FALSE(o->exemplar_trace_id_destinations[0].url.has_value());
  EXPECT_EQ(o->exemplar_trace_id_destinations[1].url, "http://x/${__value.raw}");
  EXPECT_EQ(o->exemplar_trace_id_destinations[1].url_display_label, "open");
}

// The settings must be a JSON object, and known keys must have the right type. Quoted booleans and
// numbers are not converted, and a single destination object is not accepted in place of a list.
TEST(PromOptionsTest, MalformedJSONData) {
  const char* cases[] = {
      "[1]",
      "\"text\"",
      "{",
      R"({"httpMethod": 1})",
      R"({"queryStatsEnabled": "true"})",
      R"({"maxSamplesProcessedWarningThreshold": "1"})",
      R"({"exemplarTraceIdDestinations": {"name": "x"}})",
  };
  for (const char* json : cases) {
    base::Result<PromOptions> o = ParseJSONData(json);
    ASSERT_FALSE(o.ok()) << json;
    // rfind with position 0 matches at the very start or not at all, which makes this a prefix
    // check. The rest of the message depends on the kind of failure.
    EXPECT_EQ(o.error().Message().rfind("error unmarshalling JSONData: ", 0), 0u)
        << o.error().Message();
  }
  // One message is compared in full to fix its wording: the JSON type found, the field's path and
  // the type expected.
  EXPECT_EQ(ParseJSONData(R"({"httpMethod": 1})").error().Message(),
            "error unmarshalling JSONData: json: cannot unmarshal number into field "
            "PromOptions.httpMethod of type string");
}

}  // namespace
}  // namespace tarnix::prometheus::models
