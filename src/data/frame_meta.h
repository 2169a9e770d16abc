// Frame metadata: FrameMeta, FrameType, FrameTypeVersion, Notice, QueryStat, with their JSON
// forms. Plain value types; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "data/field_config.h"

namespace tarnix::data {

inline constexpr const char kFrameTypeUnknown[] = "";
inline constexpr const char kFrameTypeTimeSeriesWide[] = "timeseries-wide";
inline constexpr const char kFrameTypeTimeSeriesLong[] = "timeseries-long";
inline constexpr const char kFrameTypeTimeSeriesMany[] = "timeseries-many";
inline constexpr const char kFrameTypeTimeSeriesMulti[] = "timeseries-multi";
inline constexpr const char kFrameTypeNumericWide[] = "numeric-wide";
inline constexpr const char kFrameTypeNumericLong[] = "numeric-long";
inline constexpr const char kFrameTypeNumericMulti[] = "numeric-multi";
inline constexpr const char kFrameTypeLogLines[] = "log-lines";
inline constexpr const char kFrameTypeHeatmapCells[] = "heatmap-cells";

// "timeseries", "numeric" or "".
using FrameTypeKind = std::string;

// The shape of a frame, as text.
class FrameType {
 public:
  FrameType() = default;
  FrameType(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit by design
  FrameType(const char* v) : value_(v) {}             // NOLINT: implicit by design

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }
  // One of the eight known values.
  bool IsKnownType() const;
  bool IsTimeSeries() const;
  bool IsNumeric() const;
  bool IsLogs() const { return value_ == kFrameTypeLogLines; }
  FrameTypeKind Kind() const;
  bool operator==(const FrameType&) const = default;

 private:
  std::string value_;
};

// A (major, minor) version of a frame type; JSON form [major, minor].
struct FrameTypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;

  std::string String() const;
  bool IsZero() const { return major == 0 && minor == 0; }
  // Component-wise comparisons: {1,0} is both less and greater than {0,5}.
  bool Less(const FrameTypeVersion& o) const { return major < o.major || minor < o.minor; }
  bool Greater(const FrameTypeVersion& o) const { return major > o.major || minor > o.minor; }
  bool operator==(const FrameTypeVersion&) const = default;
};

enum class NoticeSeverity : int { kInfo = 0, kWarning = 1, kError = 2 };
// "info", "warning", "error"; "" for other numbers.
std::string NoticeSeverityString(NoticeSeverity s);
// Fails with "unrecognized notice severity <text>".
base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s);

enum class InspectType : int { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };
// "", "meta", "error", "data", "stats"; "" above 4.
std::string InspectTypeString(InspectType t);

struct Notice {
  NoticeSeverity severity = NoticeSeverity::kInfo;  // always written
  std::string text;                                 // always written
  std::string link;
  InspectType inspect = InspectType::kNone;  // written as a number when not 0
};

// A statistic: the config keys inline, plus "value".
struct QueryStat : FieldConfig {
  double value = 0;

  QueryStat& SetDecimals(uint16_t n) {
    FieldConfig::SetDecimals(n);
    return *this;
  }
  QueryStat& SetMin(double v) {
    FieldConfig::SetMin(v);
    return *this;
  }
  QueryStat& SetMax(double v) {
    FieldConfig::SetMax(v);
    return *this;
  }
  QueryStat& SetFilterable(bool b) {
    FieldConfig::SetFilterable(b);
    return *this;
  }
};

inline constexpr const char kVisTypeGraph[] = "graph";
inline constexpr const char kVisTypeTable[] = "table";
inline constexpr const char kVisTypeLogs[] = "logs";
inline constexpr const char kVisTypeTrace[] = "trace";
inline constexpr const char kVisTypeNodeGraph[] = "nodeGraph";
inline constexpr const char kVisTypeFlameGraph[] = "flamegraph";
inline constexpr const char kDataTopicAnnotations[] = "annotations";

struct FrameMeta {
  FrameType type;
  FrameTypeVersion type_version;  // always written
  std::string path;
  std::string path_separator;
  base::JSON custom;  // omitted when null
  std::vector<QueryStat> stats;
  std::vector<Notice> notices;
  std::string channel;
  std::string preferred_visualization;            // "preferredVisualisationType"
  std::string preferred_visualization_plugin_id;  // "preferredVisualisationPluginId"
  std::string executed_query_string;
  std::string data_topic;
  std::vector<int64_t> unique_row_id_fields;

  // The JSON object; fails for values JSON cannot carry (NaN in Custom or a stat value).
  base::Error AppendJSON(std::string& out) const;
  base::Result<std::string> ToJSON() const;
  static base::Result<FrameMeta> FromJSON(const base::JSON& j);
};

}  // namespace tarnix::data
