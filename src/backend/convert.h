// Conversion between the wire messages of the host protocol and the in-process records:
// ConvertFromProtobuf for what arrives, ConvertToProtobuf for what leaves, and the settings
// as protobuf bytes. Pure functions (thread-safe), except that converting a QueryDataResponse
// writes the entry's refId into frames that have none, so the response must not be changed
// by another task meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "backend.pb.h"
#include "backend/encoded_reply.h"
#include "backend/records.h"
#include "base/format.h"
#include "base/result.h"

namespace tarnix::backend {

// The instant `ms` milliseconds after the Unix epoch (0 is the epoch itself).
base::Time EpochMillisToTime(int64_t ms);
// Nanoseconds since the epoch divided by 1,000,000, truncated toward zero.
int64_t TimeToEpochMillis(base::Time t);

class ConvertFromProtobuf {
 public:
  // Host configuration, user agent and the optional parts as the record describes.
  static config::PluginContext PluginContext(const pluginv2::PluginContext& m);
  static config::User User(const pluginv2::User& m);
  static config::AppInstanceSettings AppInstanceSettings(const pluginv2::AppInstanceSettings& m);
  // `Type` is `plugin_id`.
  static config::DataSourceInstanceSettings DataSourceInstanceSettings(
      const pluginv2::DataSourceInstanceSettings& m, std::string_view plugin_id);
  static backend::TimeRange TimeRange(const pluginv2::TimeRange& m);
  static backend::DataQuery DataQuery(const pluginv2::DataQuery& m);
  static backend::QueryDataRequest QueryDataRequest(const pluginv2::QueryDataRequest& m);
  static backend::QueryChunkedDataRequest QueryChunkedDataRequest(
      const pluginv2::QueryChunkedDataRequest& m);
  static backend::CallResourceRequest CallResourceRequest(const pluginv2::CallResourceRequest& m);
  static backend::CheckHealthRequest CheckHealthRequest(const pluginv2::CheckHealthRequest& m);
  static backend::CollectMetricsRequest CollectMetricsRequest(
      const pluginv2::CollectMetricsRequest& m);
  static backend::SubscribeStreamRequest SubscribeStreamRequest(
      const pluginv2::SubscribeStreamRequest& m);
  static backend::PublishStreamRequest PublishStreamRequest(
      const pluginv2::PublishStreamRequest& m);
  static backend::RunStreamRequest RunStreamRequest(const pluginv2::RunStreamRequest& m);
  static config::GroupVersionKind GroupVersionKind(const pluginv2::GroupVersionKind& m);
  static backend::AdmissionRequest AdmissionRequest(const pluginv2::AdmissionRequest& m);
  static backend::ConversionRequest ConversionRequest(const pluginv2::ConversionRequest& m);
  static backend::StatusResult StatusResult(const pluginv2::StatusResult& m);
};

class ConvertToProtobuf {
 public:
  // Requests (what a host sends; used by the host stand-in and tests).
  static pluginv2::PluginContext PluginContext(const config::PluginContext& pc);
  static pluginv2::User User(const config::User& u);
  static pluginv2::AppInstanceSettings AppInstanceSettings(const config::AppInstanceSettings& s);
  // The inverse of ConvertFromProtobuf (`Type` is dropped).
  static pluginv2::DataSourceInstanceSettings DataSourceInstanceSettings(
      const config::DataSourceInstanceSettings& s);
  static pluginv2::TimeRange TimeRange(const backend::TimeRange& tr);
  static pluginv2::DataQuery DataQuery(const backend::DataQuery& q);
  static pluginv2::QueryDataRequest QueryDataRequest(const backend::QueryDataRequest& r);
  static pluginv2::CheckHealthRequest CheckHealthRequest(const backend::CheckHealthRequest& r);
  static pluginv2::CallResourceRequest CallResourceRequest(const backend::CallResourceRequest& r);

  // Replies.
  // Encodes every frame with `format` (Arrow: one IPC file each; JSON: schema and data) straight
  // into `out`. The first failure ("frame can not be nil", "unsupported data frame format", an
  // encoding error) aborts and leaves `out` incomplete.
  static base::Error QueryDataResponse(DataFrameFormat format,
                                       const backend::QueryDataResponse& response,
                                       pluginv2::QueryDataResponse* out);
  // The same bytes, from a response that is given up: each frame is released as soon as it is
  // encoded (a frame that another holder still shares lives on with it), so that the frames and
  // their encoding do not both sit whole in memory. `response` is left with empty frame lists.
  static base::Error QueryDataResponse(DataFrameFormat format,
                                       backend::QueryDataResponse&& response,
                                       pluginv2::QueryDataResponse* out);
  // The same message in its wire form, from a response that is given up: each frame is
  // released once encoded and its bytes become part of `out` without a copy. The bytes are
  // those of the message above serialized with its results in refId order (the order of a
  // deterministic serialization).
  static base::Error EncodedQueryDataResponse(DataFrameFormat format,
                                              backend::QueryDataResponse&& response,
                                              EncodedReply* out);
  static base::Result<pluginv2::QueryDataResponse> QueryDataResponse(
      DataFrameFormat format, const backend::QueryDataResponse& response);
  static pluginv2::CallResourceResponse CallResourceResponse(
      const backend::CallResourceResponse& r);
  static pluginv2::StatusResult StatusResult(const backend::StatusResult& r);
  static pluginv2::RawObject RawObject(const backend::RawObject& o);
};

// The protobuf bytes of the settings; empty for absent settings.
base::Result<std::string> DataSourceInstanceSettingsToProtoBytes(
    const config::DataSourceInstanceSettings* settings);
// Empty bytes give absent settings (nullptr); otherwise the decoded message converted with
// `plugin_id` as its type.
base::Result<std::shared_ptr<const config::DataSourceInstanceSettings>>
DataSourceInstanceSettingsFromProto(std::string_view bytes, std::string_view plugin_id);

// Encodes one frame for the wire: Arrow IPC file or JSON document (with `include`).
base::Error EncodeFrame(const data::Frame& frame, DataFrameFormat format, std::string* out,
                        FrameInclude include = FrameInclude::kAll);

}  // namespace tarnix::backend
