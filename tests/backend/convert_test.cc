/*
 * Checks the conversions between the backend's own request, response and settings types and their
 * protobuf and JSON forms. Query responses take two routes, into a protobuf message and into an
 * already encoded reply, and both are held to the same bytes and the same errors. Frames are
 * shared pointers, so a conversion can write ref IDs into frames the caller still holds, and a
 * response handed over by move gives its frames up. Further tests cover header maps, request
 * status, response JSON and query properties. The frame builders and the deterministic serializer
 * are shared; otherwise each test stands alone.
 */
#include "backend/convert.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/encoded_reply.h"
#include "backend/query_properties.h"
#include "backend/records.h"
#include "base/format.h"
#include "base/net_error.h"
#include "data/arrow.h"
#include "data/field.h"
#include "data/frame.h"

namespace tarnix::backend {
namespace {

using base::Error;

// A field with a name and an empty vector of the type.
std::unique_ptr<data::Field> TestField(const char* name, data::FieldType type) {
  auto f = std::make_unique<data::Field>();
  f->name = name;
  f->SetVector(data::NewVector(type, 0));
  return f;
}

// Builds a frame with one float64 row. The ref ID is empty by default, so that a test can see
// whether a conversion fills it in.
data::FrameSharedPtr SmallFrame(std::string ref_id = "") {
  auto frame = std::make_shared<data::Frame>("f");
  frame->fields.push_back(TestField("v", data::FieldType::kFloat64));
  frame->AppendRowValues(1.5);
  frame->ref_id = std::move(ref_id);
  return frame;
}

TEST(ConvertTest, EpochMillisecondsBothWays) {
  struct Case {
    int64_t ms;
    const char* rfc3339;
  };
  for (const Case& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                         {1700000000123, "2023-11-14T22:13:20.123Z"},
                                         {-1500, "1969-12-31T23:59:58.5Z"}}) {
    // Times before the epoch count backwards: -1500 ms is 1.5 s before midnight, so 23:59:58.5 on
    // the last day of 1969. The fraction is printed without trailing zeros.
    base::Time t = EpochMillisToTime(c.ms);
    EXPECT_EQ(base::FormatRFC3339Nano(t), c.rfc3339) << c.ms;
    EXPECT_EQ(TimeToEpochMillis(t), c.ms) << c.ms;
  }
  // Sub-millisecond parts are truncated toward zero, also before the epoch.
  EXPECT_EQ(TimeToEpochMillis(base::FromUnixNanos(1999999)), 1);
  // -1999999 ns is -1.999999 ms. Truncation gives -1, where rounding down would give -2.
  EXPECT_EQ(TimeToEpochMillis(base::FromUnixNanos(-1999999)), -1);
}

// Takes settings from protobuf to the backend type and back, then through the byte form. Null
// settings and a user agent of another shape are covered as well.
TEST(ConvertTest, DataSourceSettingsRoundTrip) {
  pluginv2::PluginContext pc;
  pc.set_pluginid("orvella-tarnix-datasource");
  pc.set_useragent("Orvella/10.1.0-pre (linux; amd64)");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("u1");
  ds->set_name("prom");
  ds->set_url("http://p:9090");
  ds->set_jsondata(R"({"httpMethod":"POST"})");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "s";
  ds->set_lastupdatedms(1700000000123);
  ds->set_basicauthenabled(true);

  config::PluginContext got = ConvertFromProtobuf::PluginContext(pc);
  ASSERT_NE(got.data_source_instance_settings, nullptr);
  const auto& s = *got.data_source_instance_settings;
  // The type comes from the plugin ID of the surrounding context, not from a field set on the
  // settings message.
  EXPECT_EQ(s.type, "orvella-tarnix-datasource");
  EXPECT_EQ(s.name, "prom");
  EXPECT_EQ(base::FormatRFC3339Nano(s.updated), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(s.decrypted_secure_json_data.at("password"), "s");
  // What the message left out stays absent instead of becoming a default object: no user and no
  // app settings. The config is the exception, being present although none was set.
  EXPECT_FALSE(got.user.has_value());
  EXPECT_EQ(got.app_instance_settings, nullptr);
  EXPECT_TRUE(got.orvella_config.present());
  ASSERT_TRUE(got.user_agent.has_value());
  EXPECT_EQ(got.user_agent->OrvellaVersion(), "10.1.0-pre");

  pluginv2::DataSourceInstanceSettings back = ConvertToProtobuf::DataSourceInstanceSettings(s);
  // Comparing bytes works here because the secure data has a single entry; with several,
  // protobuf's map order would not be defined.
  EXPECT_EQ(back.SerializeAsString(), ds->SerializeAsString());

  auto bytes = DataSourceInstanceSettingsToProtoBytes(&s);
  ASSERT_TRUE(bytes.ok());
  // The bytes don't carry the type, so the caller passes the plugin ID again, and "other-plugin"
  // becomes the type even though the settings were read under a different ID.
  auto decoded = DataSourceInstanceSettingsFromProto(*bytes, "other-plugin");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ((*decoded)->type, "other-plugin");
  EXPECT_EQ((*decoded)->uid, "u1");
  // Null settings and empty bytes stand for each other in both directions, so empty input is a
  // null result and not an error.
  EXPECT_EQ(DataSourceInstanceSettingsToProtoBytes(nullptr).value(), "");
  EXPECT_EQ(DataSourceInstanceSettingsFromProto("", "x").value(), nullptr);
  // Each 0xff byte announces that another one follows, so the input ends in the middle of a varint
  // and can't be parsed.
  EXPECT_FALSE(DataSourceInstanceSettingsFromProto("\xff\xff\xff", "x").ok());

  // A user agent that can't be read in the expected form is dropped; the rest of the context still
  // converts.
  pc.set_useragent("curl/8");
  EXPECT_FALSE(ConvertFromProtobuf::PluginContext(pc).user_agent.has_value());
}

TEST(ConvertTest, QueryRequest) {
  pluginv2::QueryDataRequest m;
  auto* q = m.add_queries();
  q->set_refid("A");
  q->set_intervalms(15000);
  q->set_maxdatapoints(500);
  // 61000 - 1000 = 60000 ms, the one minute checked below. The second query sets no range, which
  // reads as the epoch.
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(61000);
  m.add_queries()->set_refid("B");
  m.set_format(pluginv2::JSON);
  (*m.mutable_headers())["http_X-Foo"] = "1";
  QueryDataRequest r = ConvertFromProtobuf::QueryDataRequest(m);
  ASSERT_EQ(r.queries.size(), 2u);
  EXPECT_EQ(r.queries[0].interval, std::chrono::seconds(15));
  EXPECT_EQ(r.queries[0].time_range.Duration(), std::chrono::minutes(1));
  EXPECT_EQ(r.queries[1].ref_id, "B");
  EXPECT_EQ(r.queries[1].time_range.from, base::Time{});  // epoch, not "unset"
  EXPECT_EQ(r.format, DataFrameFormat::kJson);
  // The "http_" prefix is removed and the name is matched without regard to case, so "x-foo" finds
  // "http_X-Foo".
  EXPECT_EQ(r.GetHTTPHeader("x-foo"), "1");
  EXPECT_TRUE(ConvertFromProtobuf::QueryDataRequest(pluginv2::QueryDataRequest()).queries.empty());
}

TEST(ConvertTest, ResponseStatusAndError) {
  struct Case {
    const char* name;
    Error error;
    int status;
    int wire_status;
  };
  // The timeout is wrapped in another error, so the conversion has to look through the chain to
  // arrive at 504.
  const Error timeout = errors::Errorf("q: %w", Error::Make<base::TimeoutError>("timed out"));
  // Status 0 counts as unset and is derived: 200 without an error, 500 with one, 504 if the error
  // is a timeout. A status outside the valid range is derived from the error as well (99 becomes
  // 504), but without an error it goes out as 0 (700 becomes 0). A valid status is kept even next
  // to an error that suggests another.
  const std::vector<Case> cases = {
      {"no error, unset status", Error(), 0, 200},
      {"no error, valid status", Error(), 404, 404},
      {"no error, invalid status", Error(), 700, 0},
      {"error, unset status", errors::New("bad"), 0, 500},
      {"error with timeout, unset status", timeout, 0, 504},
      {"error, invalid status", timeout, 99, 504},
      {"error, valid status kept", timeout, 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    // The initializer goes by position: frames, error, status, error source.
    resp.responses["A"] =
        DataResponse{{}, c.error, config::Status(c.status), config::ErrorSource("downstream")};
    auto wire = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp);
    ASSERT_TRUE(wire.ok()) << wire.error().Message();
    const pluginv2::DataResponse& dr = wire->responses().at("A");
    EXPECT_EQ(dr.status(), c.wire_status);
    EXPECT_EQ(dr.error(), !c.error.ok() ? c.error.Message() : "");
    EXPECT_EQ(dr.errorsource(), "downstream");
    EXPECT_TRUE(dr.jsonmeta().empty());
  }
}

TEST(ConvertTest, ResponseFramesAndRefIDs) {
  QueryDataResponse resp;
  data::FrameSharedPtr no_ref = SmallFrame();
  data::FrameSharedPtr other_ref = SmallFrame("B");
  resp.responses["A"].frames = {no_ref, other_ref};
  // The conversion fills in a ref ID only where it is empty, so a frame that already says "B"
  // keeps it even under response "A".
  auto wire = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  EXPECT_EQ(no_ref->ref_id, "A");  // written into the caller's frame
  EXPECT_EQ(other_ref->ref_id, "B");
  const auto& dr = wire->responses().at("A");
  ASSERT_EQ(dr.frames_size(), 2);
  EXPECT_EQ(dr.format(), pluginv2::ARROW);
  auto first = data::UnmarshalArrow(dr.frames(0));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->ref_id, "A");
  EXPECT_EQ(data::UnmarshalArrow(dr.frames(1))->ref_id, "B");

  auto json = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kJson, resp);
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(json->responses().at("A").format(), pluginv2::JSON);
  // The expected text is built from no_ref after the conversions, when its ref ID is already "A";
  // built earlier, it would lack that ID.
  EXPECT_EQ(json->responses().at("A").frames(0),
            *data::FrameToJSON(*no_ref, data::FrameInclude::kAll));
}

TEST(ConvertTest, ResponseConversionFailures) {
  QueryDataResponse with_nil;
  with_nil.responses["A"].frames = {nullptr};
  EXPECT_EQ(
      ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, with_nil).error().Message(),
      "frame can not be nil");
  QueryDataResponse ok;
  ok.responses["A"].frames = {SmallFrame()};
  EXPECT_EQ(
      ConvertToProtobuf::QueryDataResponse(static_cast<DataFrameFormat>(7), ok).error().Message(),
      "unsupported data frame format");
  QueryDataResponse uneven;
  auto frame = SmallFrame();
  // The second column is added after the row was appended, so "v" has one value and "w" none. Such
  // a frame can't be encoded.
  frame->fields.push_back(TestField("w", data::FieldType::kFloat64));
  uneven.responses["A"].frames = {frame};
  EXPECT_FALSE(ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, uneven).ok());
}

// A frame of `rows` rows of a time and a float column, with labels on the value.
data::FrameSharedPtr SeriesFrame(size_t rows, std::string ref_id = "") {
  auto frame = std::make_shared<data::Frame>("series");
  frame->fields.push_back(TestField("Time", data::FieldType::kTime));
  frame->fields.push_back(TestField("Value", data::FieldType::kFloat64));
  frame->fields.back()->labels = data::Labels{{"job", "j"}, {"instance", "i:9090"}};
  // Row i lies i x 15 s after the epoch with the value 0.25 x i; row 4, for example, is at 60 s
  // with 1.0. With rows = 0 the frame has its two columns but no values.
  for (size_t i = 0; i < rows; i++) {
    frame->AppendRowValues(base::FromUnixNanos(static_cast<int64_t>(i) * 15000000000),
                           0.25 * static_cast<double>(i));
  }
  frame->ref_id = std::move(ref_id);
  return frame;
}

// The message form serialized as gRPC would send it; with several results only a
// deterministic serialization has a defined order (by refId).
std::string SerializeMessage(const pluginv2::QueryDataResponse& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Protobuf leaves the order of map entries open unless this is set; it then sorts them by key,
  // which makes two serializations comparable.
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  // The string stream hands out more room than it needs. Trim gives the unused end back; without
  // it, out would have stray bytes after the message.
  coded.Trim();
  return out;
}

// Converts the same response in three ways: kept by the caller, moved into a message, and moved
// into an encoded reply. The first result, serialized deterministically, is the reference for the
// other two.
TEST(ConvertTest, WireFormsAreByteIdentical) {
  struct Case {
    const char* name;
    DataFrameFormat format;
    // A factory instead of a value, because a conversion writes ref IDs into the frames and a
    // moved response loses them; each route therefore starts from a fresh one.
    std::function<QueryDataResponse()> make;
  };
  const std::vector<Case> cases = {
      {"no results", DataFrameFormat::kArrow, [] { return QueryDataResponse(); }},
      {"one result, frames small and large (length varints of 1 to 3 bytes)",
       DataFrameFormat::kArrow,
       [] {
         QueryDataResponse r;
         // Each frame is preceded by its length as a varint: 1 byte below 128, 2 bytes up to
         // 16383, 3 bytes up to 2097151. The row counts from 0 to 5000 spread the frames over
         // different prefix lengths.
         r.responses["A"].frames = {SmallFrame(), SeriesFrame(1000), SeriesFrame(0, "other"),
                                    SeriesFrame(5000)};
         return r;
       }},
      {"one result with an error, a status and no frames", DataFrameFormat::kArrow,
       [] {
         QueryDataResponse r;
         r.responses["A"] = DataResponse{{},
                                         errors::New("bad gateway"),
                                         config::Status(502),
                                         config::ErrorSource("downstream")};
         return r;
       }},
      {"several results, an empty refId, an empty result, JSON frames", DataFrameFormat::kJson,
       [] {
         QueryDataResponse r;
         // The results are added out of order on purpose of the comparison: the encoded reply has
         // to put "A" before "B" as the sorted message does, whatever the order of insertion.
         r.responses["B"].frames = {SeriesFrame(300), SmallFrame()};
         r.responses[""].frames = {SmallFrame()};
         r.responses["A"] = DataResponse{};
         r.responses["C"] = DataResponse{{SeriesFrame(2)},
                                         errors::New("partial"),
                                         config::Status(0),
                                         config::ErrorSource("plugin")};
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference: the message converted from a response that is kept.
    QueryDataResponse kept = c.make();
    pluginv2::QueryDataResponse reference;
    ASSERT_TRUE(ConvertToProtobuf::QueryDataResponse(c.format, kept, &reference).ok());
    const std::string want = SerializeMessage(reference);
    // Checks that the default serialization gives the same bytes too, which can be required only
    // where there is no map order to choose.
    if (reference.responses_size() <= 1) {
      EXPECT_EQ(reference.SerializeAsString(), want);  // one result: no order to choose
    }

    pluginv2::QueryDataResponse moved;
    ASSERT_TRUE(ConvertToProtobuf::QueryDataResponse(c.format, c.make(), &moved).ok());
    EXPECT_EQ(SerializeMessage(moved), want);

    EncodedReply encoded;
    ASSERT_TRUE(ConvertToProtobuf::EncodedQueryDataResponse(c.format, c.make(), &encoded).ok());
    // size() is compared on its own, since it must match the bytes the reply really yields.
    EXPECT_EQ(encoded.size(), want.size());
    const std::string got = encoded.ToString();
    EXPECT_EQ(got.size(), want.size());
    // Compared as a bool, so a mismatch prints the short text and not two long binary strings.
    EXPECT_TRUE(got == want) << "the encoded reply differs from the serialized message";
    pluginv2::QueryDataResponse parsed;
    // Parsing the bytes back shows that they form a readable message with the same number of
    // results.
    ASSERT_TRUE(parsed.ParseFromString(got));
    EXPECT_EQ(parsed.responses_size(), reference.responses_size());
  }
}

TEST(ConvertTest, HandedOverResponseReleasesItsFrames) {
  for (bool encoded_form : {false, true}) {
    SCOPED_TRACE(encoded_form ? "encoded reply" : "message");
    QueryDataResponse resp;
    data::FrameSharedPtr shared = SeriesFrame(10);  // still held here: must live on
    // A weak pointer doesn't keep the frame alive, so it can tell when the last owner is gone.
    std::weak_ptr<data::Frame> only_in_response;
    {
      // After this block the response is the only owner of the second frame, so if the frame is
      // gone after the conversion, it was the conversion that let go of it.
      data::FrameSharedPtr f = SeriesFrame(10);
      only_in_response = f;
      resp.responses["A"].frames = {shared, std::move(f)};
    }
    resp.responses["A"].error = errors::New("partial");
    Error err;
    std::string bytes;
    if (encoded_form) {
      EncodedReply out;
      err = ConvertToProtobuf::EncodedQueryDataResponse(DataFrameFormat::kArrow, std::move(resp),
                                                        &out);
      // The bytes are copied out because the reply ends with this block, while they are parsed
      // further down.
      bytes = out.ToString();
    } else {
      pluginv2::QueryDataResponse out;
      err = ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, std::move(resp), &out);
      bytes = out.SerializeAsString();
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_TRUE(only_in_response.expired());
    // Reading resp after the move is intended: the conversion takes the frames out and leaves the
    // entry with its error in place.
    EXPECT_TRUE(resp.responses.at("A").frames.empty());
    EXPECT_EQ(resp.responses.at("A").error.Message(), "partial");  // the rest stays
    // The frame still held outside gets its ref ID written like the others, but keeps its rows:
    // the conversion drops its reference and doesn't empty the frame.
    EXPECT_EQ(shared->ref_id, "A");
    EXPECT_EQ(shared->Rows(), 10u);
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    ASSERT_EQ(parsed.responses().at("A").frames_size(), 2);
    EXPECT_EQ(parsed.responses().at("A").error(), "partial");
  }
}

// The encoded route must reject the same input as the message route, with the same texts where a
// text is given.
TEST(ConvertTest, EncodedReplyConversionFailures) {
  struct Case {
    const char* name;
    DataFrameFormat format;
    data::FrameSharedPtr frame;
    const char* error;  // nullptr: any error
  };
  auto uneven = SmallFrame();
  // Adds a second column without values next to one that has a row, so the column lengths are 0
  // and 1.
  uneven->fields.push_back(TestField("w", data::FieldType::kFloat64));
  for (const Case& c : std::vector<Case>{
           {"nil frame", DataFrameFormat::kArrow, nullptr, "frame can not be nil"},
           {"unknown format", static_cast<DataFrameFormat>(7), SmallFrame(),
            "unsupported data frame format"},
           {"uneven columns", DataFrameFormat::kArrow, uneven, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    resp.responses["A"].frames = {c.frame};
    EncodedReply out;
    Error err = ConvertToProtobuf::EncodedQueryDataResponse(c.format, std::move(resp), &out);
    ASSERT_FALSE(err.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

// Compares the reply's own varint writer with protobuf's, then checks that a buffer taken from the
// reply keeps its bytes after the reply is destroyed.
TEST(EncodedReplyTest, VarintsAndAdoptedBytesOutliveTheReply) {
  // Varints at each length boundary, as protobuf writes them.
  const std::vector<uint64_t> values = {
      0, 1, 127, 128, 16383, 16384, (1u << 21) - 1, uint64_t{1} << 32, UINT64_MAX};
  std::string want;
  {
    google::protobuf::io::StringOutputStream stream(&want);
    google::protobuf::io::CodedOutputStream coded(&stream);
    for (uint64_t v : values) coded.WriteVarint64(v);
  }
  // Bytes adopted (short and long, one past the point where the memory is trimmed on release)
  // must stay valid while gRPC still holds the buffer after the reply itself is gone.
  const std::string small(100, 's'), large(1000, 'l'), huge((size_t{4} << 20) + 1, 'h');
  // The expected bytes follow the order of the calls below: varints first, then the three strings.
  // The longest has 4 MiB + 1 = 4194305 bytes.
  want += small + large + huge;
  grpc::ByteBuffer held;
  {
    EncodedReply reply;
    for (uint64_t v : values) {
      reply.AppendVarint(v);
      // A varint carries 7 bits per byte: 127 takes 1 byte, 128 takes 2, 16384 takes 3, and the
      // largest 64-bit value takes 10. Were the size off by one, the computed lengths would no
      // longer match the bytes written.
      EXPECT_EQ(EncodedReply::VarintSize(v),
                google::protobuf::io::CodedOutputStream::VarintSize64(v));
    }
    // AdoptBytes takes over the string it is given, so it gets a copy each time.
    reply.AdoptBytes(std::string(small));
    reply.AdoptBytes(std::string(large));
    reply.AdoptBytes(std::string(huge));
    EXPECT_EQ(reply.size(), want.size());
    held = reply.Buffer();
  }
  // A buffer may consist of several slices; joined in order they give the whole content.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(held.Dump(&slices).ok());
  std::string got;
  for (const grpc::Slice& s : slices)
    got.append(reinterpret_cast<const char*>(s.begin()), s.size());
  EXPECT_TRUE(got == want);
}

TEST(HeadersTest, StringHeaderMaps) {
  QueryDataRequest r;
  r.SetHTTPHeader("X-Foo", "1");
  // The stored key keeps the caller's spelling after the prefix; ignoring case is left to the
  // lookup.
  EXPECT_EQ(r.headers.count("http_X-Foo"), 1u);
  EXPECT_EQ(r.GetHTTPHeader("x-foo"), "1");
  // These three names count as headers without the prefix, in whatever case they are written.
  r.headers["authorization"] = "Bearer t";
  r.headers["X-ID-TOKEN"] = "id";
  r.headers["cookie"] = "c=1";
  r.headers["X-Bar"] = "plain";       // no prefix: not a header
  r.headers["HTTP_X-Baz"] = "upper";  // the prefix is case-sensitive
  // The result uses canonical names, with a capital at the start of each part and small letters
  // after it: "X-ID-TOKEN" becomes "X-Id-Token".
  HTTPHeaders all = r.GetHTTPHeaders();
  EXPECT_EQ(all, (HTTPHeaders{{"Authorization", {"Bearer t"}},
                              {"Cookie", {"c=1"}},
                              {"X-Foo", {"1"}},
                              {"X-Id-Token", {"id"}}}));
  EXPECT_EQ(r.GetHTTPHeader("X-Bar"), "");
  // Deleting finds keys as reading does: "x-foo" removes "http_X-Foo", and "Authorization" below
  // removes the unprefixed "authorization".
  r.DeleteHTTPHeader("x-foo");
  EXPECT_EQ(r.headers.count("http_X-Foo"), 0u);
  r.DeleteHTTPHeader("Authorization");
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  CheckHealthRequest empty;
  empty.DeleteHTTPHeader("x");  // no-op on an empty map
  EXPECT_TRUE(empty.GetHTTPHeaders().empty());
}

// Resource requests hold several values per header and store names without the "http_" prefix.
TEST(HeadersTest, ResourceRequestHeaders) {
  CallResourceRequest r;
  r.headers["accept"] = {"a"};
  r.headers["Accept"] = {"b", "c"};
  r.SetHTTPHeader("x-custom", "1");
  EXPECT_EQ(r.headers.at("x-custom"), std::vector<std::string>{"1"});
  // "accept" and "Accept" are two keys in the map but one header, so their values are joined.
  // "Accept" sorts first, since capitals come before small letters, which gives b, c and then a.
  EXPECT_EQ(r.GetHTTPHeaders().at("Accept"), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(r.GetHTTPHeader("X-CUSTOM"), "1");
  r.DeleteHTTPHeader("ACCEPT");
  EXPECT_EQ(r.headers.size(), 2u);  // only the first matching key goes
}

TEST(RequestStatusTest, FromQueryDataResponse) {
  // Gives the errors the ref IDs "A", "B" and so on, in order; an empty Error makes a successful
  // result.
  auto with = [](std::vector<Error> errs) {
    QueryDataResponse r;
    int i = 0;
    for (Error& e : errs) r.responses[std::string(1, static_cast<char>('A' + i++))].error = e;
    return r;
  };
  // Without a response, the error passed beside it decides alone.
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, Error()), RequestStatus::kOk);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, base::Canceled()),
            RequestStatus::kCancelled);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, errors::New("x")), RequestStatus::kError);
  QueryDataResponse cancelled = with({Error(), base::Canceled()});
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&cancelled, Error()), RequestStatus::kCancelled);
  // A real error outweighs cancellations, wherever it stands among the results; only when
  // cancellation is the sole kind of failure, as in the case before, is the request cancelled.
  QueryDataResponse mixed = with({base::Canceled(), errors::New("x"), base::Canceled()});
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&mixed, Error()), RequestStatus::kError);
  EXPECT_EQ(RequestStatusString(RequestStatus::kCancelled), "cancelled");
  // A value without a name is printed as its number.
  EXPECT_EQ(HealthStatusString(static_cast<HealthStatus>(7)), "7");
}

TEST(ResponseJSONTest, DataResponseDocuments) {
  struct Case {
    DataResponse dr;
    const char* json;
  };
  // In JSON an unset status is derived as in the protobuf form, but an invalid one without an
  // error is left out, so 700 gives "{}". With an error present, errorSource is written even when
  // empty.
  const std::vector<Case> cases = {
      {DataResponse{}, R"({"status":200})"},
      {DataResponse{{}, Error(), config::Status(700), config::ErrorSource()}, "{}"},
      {DataResponse{{}, errors::New("boom"), config::Status(0), config::ErrorSource()},
       R"({"error":"boom","errorSource":"","status":500})"},
      {DataResponse{{}, errors::New("x"), config::Status(400), config::kErrorSourceDownstream},
       R"({"error":"x","errorSource":"downstream","status":400})"},
  };
  for (const Case& c : cases) {
    auto json = c.dr.MarshalJSON();
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json);
  }
  // An existing but empty frame list is written as [] and survives a deep copy.
  DataResponse empty_list;
  // An empty vector can't show whether a list was there at all, so a flag keeps "frames": [] apart
  // from a missing list.
  empty_list.frames_present = true;
  EXPECT_EQ(empty_list.MarshalJSON().value(), R"({"status":200,"frames":[]})");
  auto copy = empty_list.DeepCopy();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->MarshalJSON().value(), R"({"status":200,"frames":[]})");
  // Null is read as no list, so the field is gone when the response is written again.
  EXPECT_EQ(DataResponse::UnmarshalJSON(R"({"frames":null})")->MarshalJSON().value(),
            R"({"status":200})");
  QueryDataResponse q;
  q.responses["B"] = DataResponse{};
  q.responses["A"].frames = {SmallFrame("A")};
  auto doc = q.MarshalJSON();
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // rfind with position 0 can match only at the start, which makes it a prefix test. "A" comes
  // first although "B" was added before it.
  EXPECT_EQ(doc->rfind(R"({"results":{"A":{"status":200,"frames":[{"schema":)", 0), 0u) << *doc;
  auto back = QueryDataResponse::UnmarshalJSON(*doc);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->responses.at("A").frames.size(), 1u);
  EXPECT_EQ(back->responses.at("A").frames[0]->ref_id, "A");
  EXPECT_EQ(back->responses.at("B").status.code(), 200);

  // Reading is strict: an unknown field is an error, and so is a repeated "results", instead of
  // the last one winning.
  EXPECT_EQ(DataResponse::UnmarshalJSON(R"({"status":200,"extra":1})").error().Message(),
            "unexpected field: extra");
  EXPECT_EQ(QueryDataResponse::UnmarshalJSON(R"({"results":{},"results":{}})").error().Message(),
            "already found results");
  auto read = DataResponse::UnmarshalJSON(R"({"error":"e","errorSource":"plugin","status":502})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->error.Message(), "e");
  EXPECT_EQ(read->error_source, config::kErrorSourcePlugin);
  EXPECT_EQ(read->status.code(), 502);
}

TEST(QueryPropertiesTest, Reading) {
  struct Case {
    const char* json;
    bool ok;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"maxDataPoints":"500"})", true, ""},
           {R"({"maxDataPoints":500})", true, ""},
           {R"({"maxDataPoints":true})", false, "expected number or string for maxDataPoints"},
           {R"({"datasource":7})", false, "expected string or object"},
       }) {
    auto q = ParseGenericDataQuery(c.json);
    // Stops the test on a mismatch, because the lines below use the value or the error depending
    // on this result.
    ASSERT_EQ(q.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(q->common.max_data_points, 500);
    } else {
      EXPECT_EQ(q.error().Message(), c.error);
    }
  }
  // A datasource given as a plain string is taken as its uid, and the type stays empty. Keys that
  // are not common properties, such as "expr", go into additional.
  auto ref = ParseGenericDataQuery(R"({"datasource":"abc","expr":"up","refId":"A"})");
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE(ref->common.datasource.has_value());
  EXPECT_EQ(ref->common.datasource->uid, "abc");
  EXPECT_EQ(ref->common.datasource->type, "");
  EXPECT_EQ(ref->additional.at("expr"), "up");
  auto obj = ParseGenericDataQuery(
      R"({"datasource":{"type":"prometheus","uid":"u","other":1},"intervalMs":15000,"hide":true})");
  ASSERT_TRUE(obj.ok());
  // The unknown key "other" inside the datasource object is ignored rather than rejected or kept.
  EXPECT_EQ(obj->common.datasource, (DataSourceRef{"prometheus", "u", ""}));
  EXPECT_EQ(obj->common.interval_ms, 15000);
  EXPECT_TRUE(obj->common.hide);
}

TEST(QueryPropertiesTest, Writing) {
  GenericDataQuery q;
  q.common.ref_id = "A";
  q.common.interval_ms = 15000;
  q.common.max_data_points = 0;  // not written
  q.common.datasource_id = -1;   // not written
  q.common.datasource = DataSourceRef{"prometheus", "u", ""};
  q.common.time_range = QueryTimeRange{"now-6h", "now"};
  // Only the version is written; the empty frame type and the final 0 are left out.
  q.common.result_assertions = ResultAssertions{data::FrameType(""), {0, 1}, 0};
  // Additional properties follow the common ones and are sorted by name, so "expr" is written
  // before "zeta" although it is set later.
  q.additional["zeta"] = 1;
  q.additional["expr"] = "up";
  EXPECT_EQ(WriteGenericDataQuery(q),
            R"({"refId":"A","resultAssertions":{"typeVersion":[0,1]},)"
            R"("timeRange":{"from":"now-6h","to":"now"},)"
            R"("datasource":{"type":"prometheus","uid":"u"},"intervalMs":15000,)"
            R"("expr":"up","zeta":1})");
  // refId is written even when empty, while the other unset fields of a default query are omitted.
  EXPECT_EQ(WriteGenericDataQuery(GenericDataQuery{}), R"({"refId":""})");
}

}  // namespace
}  // namespace tarnix::backend
