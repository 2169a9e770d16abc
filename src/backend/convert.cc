/*
 * Translates between the protobuf messages and the plain records the handlers use, in both
 * directions. Small converters are composed: each request converter calls PluginContext, which
 * calls those for the user and the settings. Times cross as whole milliseconds and are kept as
 * nanoseconds. Query responses take the longest path: EncodeFrame writes one frame,
 * EncodeDataResponse adds one query's status and error, and the response functions walk the
 * refIds, filling either a message or wire bytes directly. Those given an rvalue release frames as
 * they go, to hold less memory.
 */
#include "backend/convert.h"

#include <utility>

#include "data/arrow.h"

namespace tarnix::backend {

using base::Error;

// 1,500 ms becomes 1,500,000,000 ns. Values up to 9,223,372,036,854 ms on either side of the epoch
// fit in the signed result; larger ones come out as an unrelated time.
base::Time EpochMillisToTime(int64_t ms) {
  // The product wraps like a 64-bit multiplication instead of overflowing.
  uint64_t ns = static_cast<uint64_t>(ms) * uint64_t{1000000};
  return base::FromUnixNanos(static_cast<int64_t>(ns));
}

// The division drops what is below a millisecond, toward zero: 1,999,999 ns gives 1 and -1,999,999
// ns gives -1. A time made from whole milliseconds within range comes back unchanged.
int64_t TimeToEpochMillis(base::Time t) { return base::UnixNanos(t) / 1000000; }

namespace {

template <class ProtoMap>
std::map<std::string, std::string> StringMap(const ProtoMap& m) {
  // The copy is sorted by key, whereas a protobuf map has no defined iteration order.
  return std::map<std::string, std::string>(m.begin(), m.end());
}

template <class ProtoMap>
void FillProtoMap(const std::map<std::string, std::string>& from, ProtoMap* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

// Serves the three stream requests, whose messages and records share these field names. The caller
// names Request; Message is deduced.
template <class Request, class Message>
Request StreamRequest(const Message& m) {
  Request r;
  r.plugin_context = ConvertFromProtobuf::PluginContext(m.plugincontext());
  r.path = m.path();
  r.data = m.data();
  r.headers = StringMap(m.headers());
  return r;
}

}  // namespace

// ---- from the wire -----------------------------------------------------------------------

config::PluginContext ConvertFromProtobuf::PluginContext(const pluginv2::PluginContext& m) {
  config::PluginContext pc;
  pc.org_id = m.orgid();
  pc.plugin_id = m.pluginid();
  pc.plugin_version = m.pluginversion();
  pc.api_version = m.apiversion();
  pc.namespace_ = m.namespace_();
  // Presence is checked first because reading an unset submessage gives a default one: without the
  // check a missing user would arrive as a user with empty fields.
  if (m.has_user()) pc.user = User(m.user());
  if (m.has_appinstancesettings()) {
    pc.app_instance_settings = std::make_shared<const config::AppInstanceSettings>(
        AppInstanceSettings(m.appinstancesettings()));
  }
  if (m.has_datasourceinstancesettings()) {
    pc.data_source_instance_settings = std::make_shared<const config::DataSourceInstanceSettings>(
        DataSourceInstanceSettings(m.datasourceinstancesettings(), m.pluginid()));
  }
  pc.orvella_config = config::OrvellaCfg(StringMap(m.orvellaconfig()));
  if (!m.useragent().empty()) {
    // A user agent that does not parse is dropped and the field stays unset, so a malformed one
    // does not fail the request.
    auto ua = config::useragent::Parse(m.useragent());
    if (ua.ok()) pc.user_agent = std::move(ua).value();
  }
  return pc;
}

config::User ConvertFromProtobuf::User(const pluginv2::User& m) {
  // Filled by position, so the order here must match the members of config::User; swapping two
  // strings would still compile.
  return config::User{m.login(), m.name(), m.email(), m.role()};
}

config::AppInstanceSettings ConvertFromProtobuf::AppInstanceSettings(
    const pluginv2::AppInstanceSettings& m) {
  config::AppInstanceSettings s;
  s.json_data = m.jsondata();
  s.decrypted_secure_json_data = StringMap(m.decryptedsecurejsondata());
  s.updated = EpochMillisToTime(m.lastupdatedms());
  s.api_version = m.apiversion();
  return s;
}

config::DataSourceInstanceSettings ConvertFromProtobuf::DataSourceInstanceSettings(
    const pluginv2::DataSourceInstanceSettings& m, std::string_view plugin_id) {
  config::DataSourceInstanceSettings s;
  s.id = m.id();
  s.uid = m.uid();
  // The type is not read from the message: the caller supplies the plugin's ID. The converter to
  // the wire writes no type either, so it must be supplied again on the way back.
  s.type = std::string(plugin_id);
  s.name = m.name();
  s.url = m.url();
  s.user = m.user();
  s.database = m.database();
  s.basic_auth_enabled = m.basicauthenabled();
  s.basic_auth_user = m.basicauthuser();
  s.json_data = m.jsondata();
  s.decrypted_secure_json_data = StringMap(m.decryptedsecurejsondata());
  s.updated = EpochMillisToTime(m.lastupdatedms());
  s.api_version = m.apiversion();
  return s;
}

// An unset time range reads as two zeros, so both ends become the Unix epoch.
TimeRange ConvertFromProtobuf::TimeRange(const pluginv2::TimeRange& m) {
  return backend::TimeRange{EpochMillisToTime(m.fromepochms()), EpochMillisToTime(m.toepochms())};
}

DataQuery ConvertFromProtobuf::DataQuery(const pluginv2::DataQuery& m) {
  // The backend:: prefix is needed: inside this class DataQuery names the member function, which
  // hides the record. The same holds for the other converters named like their record.
  backend::DataQuery q;
  q.ref_id = m.refid();
  q.query_type = m.querytype();
  q.max_data_points = m.maxdatapoints();
  // The same wrapping multiplication as in EpochMillisToTime: 15,000 ms becomes 15,000,000,000 ns.
  q.interval = base::Duration(
      static_cast<int64_t>(static_cast<uint64_t>(m.intervalms()) * uint64_t{1000000}));
  q.time_range = TimeRange(m.timerange());
  q.json = m.json();
  return q;
}

QueryDataRequest ConvertFromProtobuf::QueryDataRequest(const pluginv2::QueryDataRequest& m) {
  backend::QueryDataRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  r.headers = StringMap(m.headers());
  r.queries.reserve(static_cast<size_t>(m.queries_size()));
  for (const auto& q : m.queries()) r.queries.push_back(DataQuery(q));
  // The number is carried over as it stands, so both enums must use the same numbering. One that
  // is neither Arrow nor JSON is turned down when a query result is encoded.
  r.format = static_cast<DataFrameFormat>(m.format());
  return r;
}

QueryChunkedDataRequest ConvertFromProtobuf::QueryChunkedDataRequest(
    const pluginv2::QueryChunkedDataRequest& m) {
  backend::QueryChunkedDataRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  r.headers = StringMap(m.headers());
  r.queries.reserve(static_cast<size_t>(m.queries_size()));
  for (const auto& q : m.queries()) r.queries.push_back(DataQuery(q));
  r.format = static_cast<DataFrameFormat>(m.format());
  return r;
}

CallResourceRequest ConvertFromProtobuf::CallResourceRequest(
    const pluginv2::CallResourceRequest& m) {
  backend::CallResourceRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  r.path = m.path();
  r.method = m.method();
  r.url = m.url();
  // A header may have several values and their order is kept; one with an empty list stays as a
  // key without values.
  for (const auto& [k, list] : m.headers()) {
    r.headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  r.body = m.body();
  return r;
}

CheckHealthRequest ConvertFromProtobuf::CheckHealthRequest(const pluginv2::CheckHealthRequest& m) {
  backend::CheckHealthRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  r.headers = StringMap(m.headers());
  return r;
}

CollectMetricsRequest ConvertFromProtobuf::CollectMetricsRequest(
    const pluginv2::CollectMetricsRequest& m) {
  return backend::CollectMetricsRequest{PluginContext(m.plugincontext())};
}

SubscribeStreamRequest ConvertFromProtobuf::SubscribeStreamRequest(
    const pluginv2::SubscribeStreamRequest& m) {
  return StreamRequest<backend::SubscribeStreamRequest>(m);
}

PublishStreamRequest ConvertFromProtobuf::PublishStreamRequest(
    const pluginv2::PublishStreamRequest& m) {
  return StreamRequest<backend::PublishStreamRequest>(m);
}

RunStreamRequest ConvertFromProtobuf::RunStreamRequest(const pluginv2::RunStreamRequest& m) {
  return StreamRequest<backend::RunStreamRequest>(m);
}

config::GroupVersionKind ConvertFromProtobuf::GroupVersionKind(
    const pluginv2::GroupVersionKind& m) {
  return config::GroupVersionKind{m.group(), m.version(), m.kind()};
}

AdmissionRequest ConvertFromProtobuf::AdmissionRequest(const pluginv2::AdmissionRequest& m) {
  backend::AdmissionRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  // Cast by number, so this enum must keep the numbering of the protobuf one.
  r.operation = static_cast<AdmissionRequestOperation>(m.operation());
  r.kind = GroupVersionKind(m.kind());
  r.object_bytes = m.object_bytes();
  r.old_object_bytes = m.old_object_bytes();
  return r;
}

ConversionRequest ConvertFromProtobuf::ConversionRequest(const pluginv2::ConversionRequest& m) {
  backend::ConversionRequest r;
  r.plugin_context = PluginContext(m.plugincontext());
  r.uid = m.uid();
  r.target_version = GroupVersion{m.target_version().group(), m.target_version().version()};
  r.objects.reserve(static_cast<size_t>(m.objects_size()));
  for (const auto& o : m.objects()) r.objects.push_back(RawObject{o.raw(), o.content_type()});
  return r;
}

StatusResult ConvertFromProtobuf::StatusResult(const pluginv2::StatusResult& m) {
  return backend::StatusResult{m.status(), m.message(), m.reason(), m.code()};
}

// ---- to the wire ---------------------------------------------------------------------------

pluginv2::PluginContext ConvertToProtobuf::PluginContext(const config::PluginContext& pc) {
  // Optional parts are written only when held, so a missing user or settings object stays missing
  // for the reader.
  pluginv2::PluginContext m;
  m.set_orgid(pc.org_id);
  m.set_pluginid(pc.plugin_id);
  m.set_pluginversion(pc.plugin_version);
  m.set_apiversion(pc.api_version);
  m.set_namespace_(pc.namespace_);
  if (pc.user) *m.mutable_user() = User(*pc.user);
  if (pc.app_instance_settings) {
    *m.mutable_appinstancesettings() = AppInstanceSettings(*pc.app_instance_settings);
  }
  if (pc.data_source_instance_settings) {
    *m.mutable_datasourceinstancesettings() =
        DataSourceInstanceSettings(*pc.data_source_instance_settings);
  }
  FillProtoMap(pc.orvella_config.Config(), m.mutable_orvellaconfig());
  if (pc.user_agent) m.set_useragent(pc.user_agent->String());
  return m;
}

pluginv2::User ConvertToProtobuf::User(const config::User& u) {
  pluginv2::User m;
  m.set_login(u.login);
  m.set_name(u.name);
  m.set_email(u.email);
  m.set_role(u.role);
  return m;
}

pluginv2::AppInstanceSettings ConvertToProtobuf::AppInstanceSettings(
    const config::AppInstanceSettings& s) {
  pluginv2::AppInstanceSettings m;
  m.set_jsondata(s.json_data);
  FillProtoMap(s.decrypted_secure_json_data, m.mutable_decryptedsecurejsondata());
  m.set_lastupdatedms(TimeToEpochMillis(s.updated));
  m.set_apiversion(s.api_version);
  return m;
}

pluginv2::DataSourceInstanceSettings ConvertToProtobuf::DataSourceInstanceSettings(
    const config::DataSourceInstanceSettings& s) {
  pluginv2::DataSourceInstanceSettings m;
  m.set_id(s.id);
  m.set_uid(s.uid);
  m.set_name(s.name);
  m.set_url(s.url);
  m.set_user(s.user);
  m.set_database(s.database);
  m.set_basicauthenabled(s.basic_auth_enabled);
  m.set_basicauthuser(s.basic_auth_user);
  m.set_jsondata(s.json_data);
  FillProtoMap(s.decrypted_secure_json_data, m.mutable_decryptedsecurejsondata());
  m.set_lastupdatedms(TimeToEpochMillis(s.updated));
  m.set_apiversion(s.api_version);
  return m;
}

pluginv2::TimeRange ConvertToProtobuf::TimeRange(const backend::TimeRange& tr) {
  pluginv2::TimeRange m;
  m.set_fromepochms(TimeToEpochMillis(tr.from));
  m.set_toepochms(TimeToEpochMillis(tr.to));
  return m;
}

pluginv2::DataQuery ConvertToProtobuf::DataQuery(const backend::DataQuery& q) {
  pluginv2::DataQuery m;
  m.set_refid(q.ref_id);
  m.set_querytype(q.query_type);
  m.set_maxdatapoints(q.max_data_points);
  // Nanoseconds to whole milliseconds, rounded toward zero: 1,500,000 ns goes out as 1, and
  // anything from 0 to 999,999 ns as 0.
  m.set_intervalms(q.interval.count() / 1000000);
  *m.mutable_timerange() = TimeRange(q.time_range);
  m.set_json(q.json);
  return m;
}

pluginv2::QueryDataRequest ConvertToProtobuf::QueryDataRequest(const backend::QueryDataRequest& r) {
  pluginv2::QueryDataRequest m;
  *m.mutable_plugincontext() = PluginContext(r.plugin_context);
  FillProtoMap(r.headers, m.mutable_headers());
  for (const auto& q : r.queries) *m.add_queries() = DataQuery(q);
  m.set_format(static_cast<pluginv2::DataFrameFormat>(r.format));
  return m;
}

pluginv2::CheckHealthRequest ConvertToProtobuf::CheckHealthRequest(
    const backend::CheckHealthRequest& r) {
  pluginv2::CheckHealthRequest m;
  *m.mutable_plugincontext() = PluginContext(r.plugin_context);
  FillProtoMap(r.headers, m.mutable_headers());
  return m;
}

pluginv2::CallResourceRequest ConvertToProtobuf::CallResourceRequest(
    const backend::CallResourceRequest& r) {
  pluginv2::CallResourceRequest m;
  *m.mutable_plugincontext() = PluginContext(r.plugin_context);
  m.set_path(r.path);
  m.set_method(r.method);
  m.set_url(r.url);
  for (const auto& [k, values] : r.headers) {
    // The lookup creates the entry even when there are no values, so such a header is still sent.
    auto& list = (*m.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  m.set_body(r.body);
  return m;
}

// Format numbers come from requests by cast, so one may match no case; it then leaves the switch
// and reaches the error. `include` matters for JSON only.
Error EncodeFrame(const data::Frame& frame, DataFrameFormat format, std::string* out,
                  FrameInclude include) {
  switch (format) {
    case DataFrameFormat::kArrow: {
      return data::MarshalArrow(frame, out);
    }
    case DataFrameFormat::kJson: {
      return data::AppendFrameJSON(frame, include, out);
    }
  }
  return errors::New("unsupported data frame format");
}

namespace {

// The wire form of one query's result. When `owned` is the result's own frame list, each frame
// reference is dropped as soon as the frame is encoded, so that a frame no one else holds is
// freed before the next one is written: the frames and their encoded bytes are then never held
// whole at the same time. The bytes written are the same either way.
Error EncodeDataResponse(DataFrameFormat format, const DataResponse& dr, data::Frames* owned,
                         pluginv2::DataResponse* wire) {
  wire->set_format(static_cast<pluginv2::DataFrameFormat>(format));
  wire->mutable_frames()->Reserve(static_cast<int>(dr.frames.size()));
  // dr.frames and *owned may be the same list. Resetting a pointer leaves the list's length alone,
  // so the index and size() stay valid; the list itself is emptied only after the loop.
  for (size_t i = 0; i < dr.frames.size(); i++) {
    TARNIX_RETURN_IF_ERROR(EncodeFrame(*dr.frames[i], format, wire->add_frames()));
    if (owned != nullptr) (*owned)[i].reset();
  }
  if (owned != nullptr) data::Frames().swap(*owned);
  // The result's own status wins when it is valid; otherwise an error decides it. With code 0 and
  // no error the OK code is written. A non-zero code that is not valid, without an error to
  // replace it, is left off the message.
  config::Status status = dr.status;
  if (!dr.error.ok()) {
    wire->set_error(dr.error.Message());
    if (!status.IsValid()) status = config::StatusFromError(dr.error);
  }
  if (status.IsValid()) {
    wire->set_status(status.code());
  } else if (status.code() == 0) {
    wire->set_status(config::kStatusOK.code());
  }
  wire->set_errorsource(dr.error_source.value());
  return Error();
}

// Encodes every result of `response`; `owned` is the same response when its frames may be
// released as they are encoded, nullptr otherwise.
Error EncodeQueryDataResponse(DataFrameFormat format, const backend::QueryDataResponse& response,
                              backend::QueryDataResponse* owned, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  for (const auto& [ref_id, dr] : response.responses) {
    // The whole list is checked before encoding starts, so a null frame is reported before any
    // frame of this refId is encoded or released.
    for (const data::FrameSharedPtr& frame : dr.frames) {
      if (frame == nullptr) return errors::New("frame can not be nil");
      // The frame object is shared, so its other holders see the refId too. A frame that already
      // has one keeps it: one listed under both A and B becomes A's when A is visited first.
      if (frame->ref_id.empty()) frame->ref_id = ref_id;
    }
    // Checked for each refId, even one without frames; a response with no refIds succeeds whatever
    // the format.
    if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJson) {
      return errors::New("unsupported data frame format");
    }
    data::Frames* frames = owned != nullptr ? &owned->responses.at(ref_id).frames : nullptr;
    TARNIX_RETURN_IF_ERROR(EncodeDataResponse(format, dr, frames, &(*responses)[ref_id]));
  }
  return Error();
}

}  // namespace

// For a caller that still needs the frames: none is released, though an empty refId in a frame is
// filled in.
Error ConvertToProtobuf::QueryDataResponse(DataFrameFormat format,
                                           const backend::QueryDataResponse& response,
                                           pluginv2::QueryDataResponse* out) {
  return EncodeQueryDataResponse(format, response, nullptr, out);
}

// A named rvalue reference is an lvalue, so the response can be passed twice: once to be read and
// once to be emptied. After a failure some of its frames may already be released.
Error ConvertToProtobuf::QueryDataResponse(DataFrameFormat format,
                                           backend::QueryDataResponse&& response,
                                           pluginv2::QueryDataResponse* out) {
  return EncodeQueryDataResponse(format, response, &response, out);
}

// Writes the wire bytes directly rather than through a QueryDataResponse message, so a frame's
// encoded string can be moved into the reply. On the wire a length comes before its content, so
// each refId is encoded completely before its first byte is appended. When one fails, `out` keeps
// the entries of the refIds before it, so it is complete only when the result is OK.
Error ConvertToProtobuf::EncodedQueryDataResponse(DataFrameFormat format,
                                                  backend::QueryDataResponse&& response,
                                                  EncodedReply* out) {
  // QueryDataResponse is one map field (1) of entries {key = 1: refId, value = 2: DataResponse}.
  // A DataResponse's frames are its field 1, so its wire form is the frames followed by the
  // wire form of the same message without frames. The entries go out in refId order.
  constexpr uint32_t kResponsesField = 1, kKeyField = 1, kValueField = 2, kFramesField = 1;
  for (auto& [ref_id, dr] : response.responses) {
    for (const data::FrameSharedPtr& frame : dr.frames) {
      if (frame == nullptr) return errors::New("frame can not be nil");
      if (frame->ref_id.empty()) frame->ref_id = ref_id;
    }
    if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJson) {
      return errors::New("unsupported data frame format");
    }
    // The frames, each released as soon as it is encoded.
    std::vector<std::string> frames(dr.frames.size());
    size_t value_size = 0;
    for (size_t i = 0; i < dr.frames.size(); i++) {
      TARNIX_RETURN_IF_ERROR(EncodeFrame(*dr.frames[i], format, &frames[i]));
      dr.frames[i].reset();
      // One tag byte, the length, then the content. A tag is the field number times 8 plus 2,
      // which fits in one byte for fields below 16. Lengths from 128 to 16,383 take two bytes, so
      // a 200-byte frame adds 1 + 2 + 200 = 203.
      value_size += 1 + EncodedReply::VarintSize(frames[i].size()) + frames[i].size();
    }
    data::Frames().swap(dr.frames);
    pluginv2::DataResponse rest;
    // dr.frames is empty by now, so this message holds just the format, status, error and error
    // source. Protobuf parsers accept fields in any order, so it can follow the frames.
    TARNIX_RETURN_IF_ERROR(EncodeDataResponse(format, dr, nullptr, &rest));
    std::string rest_bytes;
    if (!rest.SerializeToString(&rest_bytes)) {
      return errors::New("proto: failed to marshal DataResponse");
    }
    value_size += rest_bytes.size();
    // Tag, length and bytes of the refId, then the same for the value. With refId "A", one
    // 200-byte frame and 3 bytes of rest, value_size is 206 and entry_size is 1 + 1 + 1 + 1 + 2 +
    // 206 = 212.
    size_t entry_size = 1 + EncodedReply::VarintSize(ref_id.size()) + ref_id.size() + 1 +
                        EncodedReply::VarintSize(value_size) + value_size;

    // What is appended from here on must match the sums above byte for byte; a wrong length would
    // make a reader misplace everything after it.
    out->AppendLengthDelimitedTag(kResponsesField);
    out->AppendVarint(entry_size);
    out->AppendLengthDelimitedTag(kKeyField);
    out->AppendVarint(ref_id.size());
    out->AppendBytes(ref_id);
    out->AppendLengthDelimitedTag(kValueField);
    out->AppendVarint(value_size);
    for (std::string& f : frames) {
      out->AppendLengthDelimitedTag(kFramesField);
      out->AppendVarint(f.size());
      // The move comes last because f's size is needed for the length before it.
      out->AdoptBytes(std::move(f));
    }
    out->AppendBytes(rest_bytes);
  }
  return Error();
}

base::Result<pluginv2::QueryDataResponse> ConvertToProtobuf::QueryDataResponse(
    DataFrameFormat format, const backend::QueryDataResponse& response) {
  pluginv2::QueryDataResponse out;
  // `response` is const, so this picks the overload that keeps the frames; a failure discards the
  // partly filled message.
  TARNIX_RETURN_IF_ERROR(QueryDataResponse(format, response, &out));
  return out;
}

pluginv2::CallResourceResponse ConvertToProtobuf::CallResourceResponse(
    const backend::CallResourceResponse& r) {
  pluginv2::CallResourceResponse m;
  m.set_code(r.status);
  for (const auto& [k, values] : r.headers) {
    auto& list = (*m.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  m.set_body(r.body);
  return m;
}

pluginv2::StatusResult ConvertToProtobuf::StatusResult(const backend::StatusResult& r) {
  pluginv2::StatusResult m;
  m.set_status(r.status);
  m.set_message(r.message);
  m.set_reason(r.reason);
  m.set_code(r.code);
  return m;
}

pluginv2::RawObject ConvertToProtobuf::RawObject(const backend::RawObject& o) {
  pluginv2::RawObject m;
  m.set_raw(o.raw);
  m.set_content_type(o.content_type);
  return m;
}

// ---- settings as bytes -------------------------------------------------------------------------

base::Result<std::string> DataSourceInstanceSettingsToProtoBytes(
    const config::DataSourceInstanceSettings* settings) {
  // No settings become no bytes, and DataSourceInstanceSettingsFromProto turns no bytes back into
  // a null pointer, so absence survives the round trip.
  if (settings == nullptr) return std::string();
  std::string out;
  if (!ConvertToProtobuf::DataSourceInstanceSettings(*settings).SerializeToString(&out)) {
    return errors::New("proto: failed to marshal DataSourceInstanceSettings");
  }
  return out;
}

base::Result<std::shared_ptr<const config::DataSourceInstanceSettings>>
DataSourceInstanceSettingsFromProto(std::string_view bytes, std::string_view plugin_id) {
  // A success that holds a null pointer, not an error: callers must check the pointer as well as
  // the result.
  if (bytes.empty()) return std::shared_ptr<const config::DataSourceInstanceSettings>();
  pluginv2::DataSourceInstanceSettings m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return errors::New("proto: cannot parse invalid wire-format data");
  }
  return std::make_shared<const config::DataSourceInstanceSettings>(
      ConvertFromProtobuf::DataSourceInstanceSettings(m, plugin_id));
}

}  // namespace tarnix::backend
