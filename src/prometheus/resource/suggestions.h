// The suggestions request of the host's query editor and the label lookup built from it: the
// metric names of the request's queries and its scope and ad-hoc filters become "match[]"
// selectors of a label-names or label-values call. Pure functions apart from logging;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "prometheus/models/scope.h"

namespace tarnix::prometheus::resource {

// The JSON body of a "suggestions" call.
struct SuggestionRequest {
  std::string label_name;                          // "labelName": empty asks for label names
  std::vector<std::string> queries;                // "queries"
  std::vector<models::ScopeFilter> scopes;         // "scopes"
  std::vector<models::ScopeFilter> adhoc_filters;  // "adhocFilters"
  std::string start;                               // "start"
  std::string end;                                 // "end"
  int64_t limit = 0;                               // "limit"
};

// Reads a suggestions body. Errors name the first member of the wrong type, or the JSON
// parser's error.
base::Result<SuggestionRequest> ParseSuggestionRequest(std::string_view body);

// The metric names of every vector selector of `expr` (the values of the "__name__" matchers,
// of any match type, in order). Fails with the PromQL parser's error.
base::Result<std::vector<std::string>> MetricNamesOf(std::string_view expr);

// The path and URL ("<path>?<parameters>") of the label lookup of a suggestions request:
// "/api/v1/label/<name>/values" or "/api/v1/labels", with one "match[]" per metric name of the
// queries (each a selector of the name and the filter matchers), or one selector of only the
// matchers when no query names a metric, plus "start", "end" and "limit". Queries that do not
// parse are logged ("error parsing selectors") and skipped. Fails with
// "error converting filters to matchers: %v".
struct SuggestionLookup {
  std::string path;
  std::string url;
};
base::Result<SuggestionLookup> BuildSuggestionLookup(const SuggestionRequest& req,
                                                     const log::Logger& logger);

}  // namespace tarnix::prometheus::resource
