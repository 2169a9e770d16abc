// The process-wide counter of the library's QueryData calls,
// "orvella_prometheus_plugin_backend_request_count" with the labels "endpoint", "status" and
// "errorSource", registered once in the default metrics registry. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "backend/records.h"
#include "base/error.h"
#include "metrics/metrics.h"

namespace tarnix::prometheus::instrumentation {

// The counter vector, created and registered on first use.
const std::shared_ptr<metrics::CounterVec>& RequestCounter();

// The error source label of a QueryData outcome: "plugin" for a call error; otherwise the worst
// over the responses: an error value "plugin" (at once), a status of 500 or more "database",
// 401, 402, 403 or 407 "external" (only while nothing worse was seen), another 4xx "plugin",
// and "none" for the rest.
std::string QueryDataErrorSource(const backend::QueryDataResponse* response,
                                 const base::Error& err);

// Counts one QueryData call (endpoint "queryData", status "ok" or "error").
void CountQueryData(const backend::QueryDataResponse* response, const base::Error& err);

}  // namespace tarnix::prometheus::instrumentation
