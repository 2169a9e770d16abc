// Series naming and frame metadata of query results: the display name of a value field from the
// query's legend format or from its labels, the executed query text, and the metadata added to
// every frame of a reply. Pure functions; thread-safe.
#pragma once

#include <string>

#include "data/field.h"
#include "data/frame.h"
#include "prometheus/models/query.h"

namespace tarnix::prometheus::querydata {

// "name{a=\"x\", b=\"y\"}" from the field's labels: "__name__" is the metric name, the other
// labels are sorted as texts; the metric name alone without other labels; "{}" without both.
std::string MetricNameFromLabels(const data::Field& field);

// The display name of a value field: from the legend format ("{{label}}" placeholders filled
// with label values; "__auto" means no name for a labelled series), else from the labels; a
// name of exactly "{}" becomes the query's expression.
std::string GetName(const models::Query& q, const data::Field& field);

// "Expr: <expr>\nStep: <step as a duration text>".
std::string ExecutedQueryString(const models::Query& q);

// Creates the frame's meta; with at least two fields, sets the first field's interval to the
// step in milliseconds, the second field's display name (when GetName gives one) and, unless the
// frame holds heatmap cells, renames the second field after its "__name__" label.
void AddMetadataToMultiFrame(const models::Query& q, data::Frame& frame);

}  // namespace tarnix::prometheus::querydata
