// The JSON model of a Prometheus query as the host's query editor writes it, with the host's
// common query properties. Decoding is lenient (unknown keys ignored, keys matched without
// regard to case when no exact key exists); writing omits empty values. Plain value types;
// thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/query_properties.h"
#include "base/json.h"
#include "base/result.h"
#include "prometheus/models/scope.h"

namespace tarnix::prometheus::models {

// Result format of a query: "time_series", "table" or "heatmap".
using PromQueryFormat = std::string;
inline constexpr const char* kFormatTimeSeries = "time_series";
inline constexpr const char* kFormatTable = "table";
inline constexpr const char* kFormatHeatmap = "heatmap";

// Decodes a format from any JSON value; never fails. A known text is kept, the numbers 2 and 3
// are "table" and "heatmap", anything else is "time_series".
PromQueryFormat DecodePromQueryFormat(const base::JSON& value);

// Editor mode of the host's query editor ("code" or "builder"); carried, not used.
using QueryEditorMode = std::string;

struct QueryModel {
  PromQueryFormat format;  // empty when absent
  std::string expr;
  bool range = false;
  bool instant = false;
  bool exemplar = false;
  QueryEditorMode editor_mode;
  int64_t interval_factor = 0;
  std::string legend_format;
  std::vector<ScopeSpec> scopes;
  std::vector<ScopeFilter> adhoc_filters;
  std::vector<std::string> group_by_keys;

  // The host's common query properties ("refId", "timeRange", "maxDataPoints", ...).
  backend::CommonQueryProperties common;

  int64_t utc_offset_sec = 0;
  std::string interval;
};

// Decodes a query JSON document. Fails on text that is not a JSON object or on a known key
// whose value has the wrong type (null leaves the default). The common query properties are
// read by their exact keys, the others also without regard to case.
base::Result<QueryModel> DecodeQueryModel(std::string_view json);

// Writes the model as compact JSON, keys in the model's order; every key except "expr" is left
// out when its value is empty, false or zero.
std::string WriteQueryModel(const QueryModel& model);

}  // namespace tarnix::prometheus::models
