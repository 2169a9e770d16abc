// The in-process request and response records that every handler takes and returns, so that
// handlers never see protobuf messages. The service adapters (*_adapter.h) convert the wire
// messages into these records and back (convert.h).
//
// Records are plain values owned by the call that carries them; they are not synchronised.
// The plugin context each request carries is a settings record of config/settings.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "config/error_source.h"
#include "config/settings.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace tarnix::backend {

// A header set in HTTP form: canonical header name -> values in order.
using HTTPHeaders = std::map<std::string, std::vector<std::string>>;
// A string-keyed header map of a request; forwarded HTTP headers sit under "http_" + name.
using StringHeaders = std::map<std::string, std::string>;

struct GroupVersion {
  std::string group;
  std::string version;
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

struct TimeRange {
  base::Time from{};
  base::Time to{};
  base::Duration Duration() const { return to - from; }
};

struct DataQuery {
  std::string ref_id;
  std::string query_type;
  int64_t max_data_points = 0;
  base::Duration interval{0};
  TimeRange time_range;
  std::string json;  // the query's JSON model
};

// Which parts of a frame its JSON document carries.
using data::FrameInclude;
// The JSON frame document of `frame` with the given parts.
using data::FrameToJSON;
// Reads a JSON frame document.
base::Result<data::FrameSharedPtr> FrameFromJSON(std::string_view doc);

// The frame encoding of a query response; the numbers are those of the wire.
enum class DataFrameFormat : int32_t { kArrow = 0, kJson = 1 };

// ---- "http_" header operations of the string-keyed header maps --------------------------------

inline constexpr std::string_view kHttpHeaderPrefix = "http_";

// Stores `value` under "http_" + name, exactly as given.
void SetHTTPHeader(StringHeaders& headers, std::string_view name, std::string value);
// A fresh header set: the "Authorization", "X-Id-Token" and "Cookie" entries (any case) under
// their canonical names, and every "http_"-prefixed entry under the canonical rest of its key.
HTTPHeaders GetHTTPHeaders(const StringHeaders& headers);
// The first value of GetHTTPHeaders() for the canonical `name`, or "".
std::string GetHTTPHeader(const StringHeaders& headers, std::string_view name);
// Removes the first entry whose canonical key is that of `name` or of "http_" + name.
void DeleteHTTPHeader(StringHeaders& headers, std::string_view name);

#define TARNIX_BACKEND_STRING_HEADER_OPS                               \
  void SetHTTPHeader(std::string_view name, std::string value) {       \
    ::tarnix::backend::SetHTTPHeader(headers, name, std::move(value)); \
  }                                                                    \
  ::tarnix::backend::HTTPHeaders GetHTTPHeaders() const {              \
    return ::tarnix::backend::GetHTTPHeaders(headers);                 \
  }                                                                    \
  std::string GetHTTPHeader(std::string_view name) const {             \
    return ::tarnix::backend::GetHTTPHeader(headers, name);            \
  }                                                                    \
  void DeleteHTTPHeader(std::string_view name) {                       \
    ::tarnix::backend::DeleteHTTPHeader(headers, name);                \
  }

// ---- data queries -------------------------------------------------------------------------

struct QueryDataRequest {
  config::PluginContext plugin_context;
  StringHeaders headers;
  std::vector<DataQuery> queries;  // in wire order
  DataFrameFormat format = DataFrameFormat::kArrow;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

struct QueryChunkedDataRequest {
  config::PluginContext plugin_context;
  StringHeaders headers;
  std::vector<DataQuery> queries;
  DataFrameFormat format = DataFrameFormat::kArrow;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

// The result of one query. A failed query carries its error here, with a status and a source
// (both may be left unset, 0 and "", by handlers; the error source middleware fills them).
struct DataResponse {
  data::Frames frames;
  base::Error error;
  config::Status status;
  config::ErrorSource error_source;
  // Whether the frame list exists although it is empty: the JSON document then carries
  // "frames":[] instead of no "frames" member. A non-empty list always exists.
  bool frames_present = false;

  // {"error":...,"errorSource":...,"status":...,"frames":[...]}.
  base::Result<std::string> MarshalJSON() const;
  static base::Result<DataResponse> UnmarshalJSON(std::string_view json);
  // A deep copy made by writing the JSON document and reading it back.
  base::Result<DataResponse> DeepCopy() const;
};

// refId -> result.
using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  Responses responses;
  DataFrameFormat format = DataFrameFormat::kArrow;  // never part of the JSON form

  // {"results":{refId: DataResponse document, ...}} with the refIds in ascending order.
  base::Result<std::string> MarshalJSON() const;
  static base::Result<QueryDataResponse> UnmarshalJSON(std::string_view json);
};

// Writes the frames and errors of a chunked query response as they are produced.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // Sends one frame of the query `ref_id`, identified by `frame_id`; sets the frame's refId.
  virtual base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id,
                                 std::string_view frame_id, data::Frame& frame) = 0;
  // Sends the failure of the query `ref_id`.
  virtual base::Error WriteError(const base::Context& ctx, std::string_view ref_id,
                                 config::Status status, const base::Error& err) = 0;
};

// ---- resources ----------------------------------------------------------------------------

struct CallResourceRequest {
  config::PluginContext plugin_context;
  std::string path;
  std::string method;
  std::string url;
  HTTPHeaders headers;  // as the host sent them
  std::string body;

  // Stores the one-element list under `name` as given.
  void SetHTTPHeader(std::string_view name, std::string value);
  // Every key canonicalised, values appended in order.
  HTTPHeaders GetHTTPHeaders() const;
  // The first value for the canonical `name`, or "".
  std::string GetHTTPHeader(std::string_view name) const;
  // Removes the first key whose canonical form is that of `name`.
  void DeleteHTTPHeader(std::string_view name);
};

struct CallResourceResponse {
  int status = 0;  // HTTP status code
  HTTPHeaders headers;
  std::string body;
};

// Sends the replies of a resource call to the host, one message each.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& response) = 0;
};

// Adapts a plain function to CallResourceResponseSender.
class CallResourceResponseSenderFunc : public CallResourceResponseSender {
 public:
  using Fn = std::function<base::Error(const CallResourceResponse&)>;
  explicit CallResourceResponseSenderFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Error Send(const CallResourceResponse& response) override { return fn_(response); }

 private:
  Fn fn_;
};

// ---- diagnostics --------------------------------------------------------------------------

struct CheckHealthRequest {
  config::PluginContext plugin_context;
  StringHeaders headers;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };
// "UNKNOWN", "OK", "ERROR", or the decimal number.
std::string HealthStatusString(HealthStatus status);

struct CheckHealthResult {
  HealthStatus status = HealthStatus::kUnknown;
  std::string message;
  std::string json_details;  // a JSON document or empty
};

struct CollectMetricsRequest {
  config::PluginContext plugin_context;
};

struct CollectMetricsResult {
  std::string prometheus_metrics;  // text exposition format
};

// ---- streams ------------------------------------------------------------------------------

struct SubscribeStreamRequest {
  config::PluginContext plugin_context;
  std::string path;
  std::string data;  // raw JSON
  StringHeaders headers;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

struct PublishStreamRequest {
  config::PluginContext plugin_context;
  std::string path;
  std::string data;
  StringHeaders headers;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

struct RunStreamRequest {
  config::PluginContext plugin_context;
  std::string path;
  std::string data;
  StringHeaders headers;
  TARNIX_BACKEND_STRING_HEADER_OPS
};

enum class SubscribeStreamStatus : int32_t { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };
enum class PublishStreamStatus : int32_t { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };

// The data a subscription starts with.
class InitialData {
 public:
  explicit InitialData(std::string data) : data_(std::move(data)) {}
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

struct SubscribeStreamResponse {
  SubscribeStreamStatus status = SubscribeStreamStatus::kOk;
  std::optional<InitialData> initial_data;
};

struct PublishStreamResponse {
  PublishStreamStatus status = PublishStreamStatus::kOk;
  std::string data;  // raw JSON
};

struct StreamPacket {
  std::string data;  // raw JSON
};

// Sends stream packets to the host.
class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual base::Error Send(const StreamPacket& packet) = 0;
};

// Sends frames, JSON documents and raw bytes over a stream, one packet each.
class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender* sender) : sender_(sender) {}
  // The frame's JSON document with the given inclusion.
  base::Error SendFrame(const data::Frame& frame, FrameInclude include);
  // Fails with "invalid JSON data" (and sends nothing) unless `json` is valid JSON.
  base::Error SendJSON(std::string json);
  base::Error SendBytes(std::string bytes);

 private:
  StreamPacketSender* sender_;
};

// ---- admission and conversion -------------------------------------------------------------

enum class AdmissionRequestOperation : int32_t { kCreate = 0, kUpdate = 1, kDelete = 2 };
// "CREATE", "UPDATE", "DELETE", or the decimal number.
std::string AdmissionRequestOperationString(AdmissionRequestOperation op);

struct AdmissionRequest {
  config::PluginContext plugin_context;
  AdmissionRequestOperation operation = AdmissionRequestOperation::kCreate;
  config::GroupVersionKind kind;
  std::string object_bytes;
  std::string old_object_bytes;
};

struct StatusResult {
  std::string status;
  std::string message;
  std::string reason;
  int32_t code = 0;
  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

struct ValidationResponse {
  bool allowed = false;
  std::optional<StatusResult> result;
  std::vector<std::string> warnings;
};

struct MutationResponse {
  bool allowed = false;
  std::optional<StatusResult> result;
  std::vector<std::string> warnings;
  std::string object_bytes;
};

struct RawObject {
  std::string raw;
  std::string content_type;
};

struct ConversionRequest {
  config::PluginContext plugin_context;
  std::string uid;
  GroupVersion target_version;
  std::vector<RawObject> objects;
};

struct ConversionResponse {
  std::string uid;
  std::optional<StatusResult> result;
  std::vector<RawObject> objects;
};

struct QueryConversionResponse {
  std::vector<base::JSON> queries;
  std::optional<StatusResult> result;
};

// ---- request status ---------------------------------------------------------------------------

// The outcome of a call as the logging, metrics and tracing middlewares report it.
enum class RequestStatus : int { kOk = 0, kCancelled = 1, kError = 2 };
// "ok", "cancelled", "error".
std::string RequestStatusString(RequestStatus status);
// Cancelled for a cancellation error, error for any other error, ok without one.
RequestStatus RequestStatusFromError(const base::Error& err);
// The status of a QueryData call: from the call error when there is one, else the worst over
// the responses' errors (stopping at the first one that is not a cancellation).
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* response,
                                                 const base::Error& err);

}  // namespace tarnix::backend
