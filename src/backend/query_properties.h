// The JSON model shared by every query (refId, timeRange, maxDataPoints, ...): reading it from
// a query's JSON object, with every other key kept as an additional property, and writing it
// back. Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "data/frame_meta.h"

namespace tarnix::backend {

// A reference to a data source: a JSON text (its UID) or {"type","uid","apiVersion"}.
struct DataSourceRef {
  std::string type;
  std::string uid;
  std::string api_version;
  friend bool operator==(const DataSourceRef&, const DataSourceRef&) = default;
};

// A query's own time range as relative or absolute time expressions ("now-6h", "now").
struct QueryTimeRange {
  std::string from;
  std::string to;
};

struct ResultAssertions {
  data::FrameType type;
  data::FrameTypeVersion type_version;
  int64_t max_frames = 0;
};

struct CommonQueryProperties {
  std::string ref_id;
  std::optional<ResultAssertions> result_assertions;
  std::optional<QueryTimeRange> time_range;
  std::optional<DataSourceRef> datasource;
  int64_t datasource_id = 0;
  std::string query_type;
  int64_t max_data_points = 0;
  double interval_ms = 0;
  bool hide = false;
};

// A query of any data source: the common properties plus every other key.
struct GenericDataQuery {
  CommonQueryProperties common;
  std::map<std::string, base::JSON> additional;
};

// Reads one key of a query object into `props`; returns false (and no error) when the key is
// not a common property.
base::Result<bool> ReadCommonQueryProperty(std::string_view key, const base::JSON& value,
                                           CommonQueryProperties* props);
// Reads a query object: common keys into `common`, the others into `additional`.
base::Result<GenericDataQuery> ReadGenericDataQuery(const base::JSON& obj);
base::Result<GenericDataQuery> ParseGenericDataQuery(std::string_view json);

// Appends the members of the common properties (no braces) in their fixed order, each only
// when it is set; returns whether anything was written.
bool AppendCommonQueryProperties(std::string& out, const CommonQueryProperties& props);
// {common members..., additional members sorted by key}.
std::string WriteGenericDataQuery(const GenericDataQuery& q);

}  // namespace tarnix::backend
