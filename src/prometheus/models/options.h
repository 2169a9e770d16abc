// Options of a Prometheus data source: the JSON object stored as the data source settings'
// JSONData, how it is read, defaulted and validated. Plain value types; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnix::prometheus::models {

using DataSourceInstanceSettings = config::DataSourceInstanceSettings;

// Options shared by every data source of the host (carried, not used by this library).
struct DataSourceJsonData {
  std::string auth_type;                         // "authType"
  std::string default_region;                    // "defaultRegion"
  std::string profile;                           // "profile"
  bool manage_alerts = false;                    // "manageAlerts"
  bool allow_as_recording_rules_target = false;  // "allowAsRecordingRulesTarget"
  std::string alertmanager_uid;                  // "alertmanagerUid"
  bool disable_orvella_cache = false;            // "disableOrvellaCache"
};

// Where the host links an exemplar's trace id.
struct ExemplarTraceIDDestination {
  std::string name;                              // "name"
  std::optional<std::string> url;                // "url"
  std::optional<std::string> url_display_label;  // "urlDisplayLabel"
  std::optional<std::string> datasource_uid;     // "datasourceUid"
};

struct PromOptions : DataSourceJsonData {
  std::string http_method;              // "httpMethod": request method of queries and resources
  std::string time_interval;            // "timeInterval": scrape interval
  std::string query_timeout;            // "queryTimeout": "timeout" parameter of queries
  std::string custom_query_parameters;  // "customQueryParameters": added to every request
  double max_samples_processed_warning_threshold = 0;  // "maxSamplesProcessedWarningThreshold"
  double max_samples_processed_error_threshold = 0;    // "maxSamplesProcessedErrorThreshold"
  bool query_stats_enabled = false;                    // "queryStatsEnabled"
  // Carried for the host's query editor and alerting; not used by this library.
  std::string prometheus_type;                   // "prometheusType"
  std::string prometheus_version;                // "prometheusVersion"
  bool disable_metrics_lookup = false;           // "disableMetricsLookup"
  std::string cache_level;                       // "cacheLevel"
  std::string default_editor;                    // "defaultEditor"
  bool incremental_querying = false;             // "incrementalQuerying"
  std::string incremental_query_overlap_window;  // "incrementalQueryOverlapWindow"
  bool disable_recording_rules = false;          // "disableRecordingRules"
  bool oauth_pass_thru = false;                  // "oauthPassThru"
  bool series_endpoint = false;                  // "seriesEndpoint"
  std::optional<int64_t> series_limit;           // "seriesLimit" (null or absent: unset)
  std::vector<ExemplarTraceIDDestination> exemplar_trace_id_destinations;
  // "exemplarTraceIdDestinations"

  // Trims white space from the method and upper-cases it; an empty method becomes "POST".
  void ApplyDefaults();
  // The method must be empty, "GET" or "POST":
  // "invalid httpMethod %q: must be GET or POST".
  base::Error Validate() const;
};

// Reads the options from the settings' JSONData ({} when empty), applies the defaults and
// validates them. A document that is not an object or has values of the wrong type fails with
// "error unmarshalling JSONData: %w".
base::Result<PromOptions> ParsePromOptions(const DataSourceInstanceSettings& settings);

// The JSON option keys that ParsePromOptions reads, in the order it reads them: found by
// decoding an empty object and noting each key looked up, so the list is the decoder's own.
std::vector<std::string> PromOptionKeys();

}  // namespace tarnix::prometheus::models
