// Temporary seam: the host request records this module needs, until the backend module
// publishes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace tarnix::prometheus::models::seam {

struct TimeRange {
  base::Time from;
  base::Time to;
  base::Duration Duration() const { return to - from; }
};

struct DataQuery {
  std::string ref_id;
  std::string query_type;
  int64_t max_data_points = 0;
  base::Duration interval{0};
  TimeRange time_range;
  std::string json;
};

struct DataSourceInstanceSettings {
  int64_t id = 0;
  std::string uid;
  std::string type;
  std::string name;
  std::string url;
  std::string json_data;
  std::string api_version;
};

}  // namespace tarnix::prometheus::models::seam
