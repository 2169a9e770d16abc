// Wire-format checks of the host protocol: messages are serialised and compared with bytes
// worked out by hand from the protobuf encoding rules (tag = field << 3 | wire type; varints
// little-endian base 128; negative int64 as ten-byte two's complement; maps as repeated entry
// messages with key = 1 and value = 2; proto3 zero values omitted).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "plugin/grpc_broker.pb.h"
#include "plugin/grpc_controller.pb.h"
#include "plugin/grpc_stdio.pb.h"

namespace {

// Taking int lets values above 0x7F, such as 0xFF, be listed without a narrowing error. Each byte
// is appended singly, so a 0x00 is kept, where a C string would end at it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A failed serialisation is recorded as a test failure, but the bytes so far are still returned
// and the test goes on. Map entries have no guaranteed order on the wire, so the messages compared
// here hold at most one entry per map.
template <class M>
std::string Encode(const M& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(WireTest, EmptyQueryDataRequestDecodesWithNoQueries) {
  pluginv2::QueryDataRequest req;
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_EQ(req.queries_size(), 0);
  // Sub-messages track presence even in proto3. The enum below does not: when absent it reads as
  // its zero value, ARROW.
  EXPECT_FALSE(req.has_plugincontext());
  EXPECT_EQ(req.format(), pluginv2::ARROW);
  EXPECT_EQ(Encode(req), "");
}

TEST(WireTest, FormatFieldIsOmittedForArrowAndVarintOneForJSON) {
  pluginv2::QueryDataRequest req;
  req.set_format(pluginv2::ARROW);
  EXPECT_EQ(Encode(req), "");
  req.set_format(pluginv2::JSON);
  // 0x20 is 4 << 3 | 0, field 4 as a varint.
  EXPECT_EQ(Encode(req), Bytes({0x20, 0x01}));
}

TEST(WireTest, AppInstanceSettingsUsesFieldsThreeToSix) {
  pluginv2::AppInstanceSettings s;
  s.set_jsondata("{}");
  (*s.mutable_decryptedsecurejsondata())["a"] = "b";
  // The 64 set bits of -1 split into groups of seven: nine full groups, each written as 0xFF with
  // the continuation bit, then the last single bit as 0x01.
  s.set_lastupdatedms(-1);
  s.set_apiversion("v");
  // The map entry's length of 6 covers two three-byte fields, key and value, each made of tag,
  // length and one letter.
  EXPECT_EQ(Encode(s), Bytes({0x1A, 0x02, '{',  '}',                           // 3: bytes
                              0x22, 0x06, 0x0A, 0x01, 'a',  0x12, 0x01, 'b',   // 4: map entry
                              0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 5: int64 -1
                              0xFF, 0xFF, 0x01,                                //
                              0x32, 0x01, 'v'}));                              // 6: string
  // Nothing at all is written for an all-zero record.
  EXPECT_EQ(Encode(pluginv2::AppInstanceSettings()), "");
}

TEST(WireTest, PluginContextConfigMap) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.mutable_orvellaconfig();  // touched but empty: no field 6
  EXPECT_EQ(Encode(pc), Bytes({0x08, 0x01}));
  (*pc.mutable_orvellaconfig())["K"] = "V";
  pc.set_namespace_("ns");
  // The tag 0x32 is 6 << 3 | 2 for the map entry, and 0x52 is 10 << 3 | 2 for the namespace
  // string. The setter has a trailing underscore because namespace is a C++ keyword.
  EXPECT_EQ(Encode(pc), Bytes({0x08, 0x01, 0x32, 0x06, 0x0A, 0x01, 'K', 0x12, 0x01, 'V', 0x52, 0x02,
                               'n', 's'}));
}

TEST(WireTest, PresentEmptySubMessageIsWrittenWithZeroLength) {
  pluginv2::DataQuery q;
  // Calling the mutable accessor is enough to make the sub-message present, unlike a map, which
  // has no presence of its own.
  q.mutable_timerange();
  EXPECT_EQ(Encode(q), Bytes({0x22, 0x00}));
  q.mutable_timerange()->set_fromepochms(1700000000123);
  q.set_intervalms(15000);
  q.set_refid("A");
  // Fields come out by field number, not in the order they were set, so refid leads although it
  // was set last. 15000 is 117 * 128 + 24, giving 0x98 (24 plus the continuation bit) and 0x75.
  // The time range is 7 bytes long: one tag and a six-byte varint.
  EXPECT_EQ(Encode(q), Bytes({0x0A, 0x01, 'A', 0x18, 0x98, 0x75, 0x22, 0x07, 0x08, 0xFB, 0xD0, 0x95,
                              0xFF, 0xBC, 0x31}));
}

TEST(WireTest, RepeatedBytesKeepEmptyElementsAndStatusIsVarint) {
  pluginv2::DataResponse r;
  r.add_frames("ab");
  r.add_frames("");
  r.set_status(500);
  r.set_errorsource("downstream");
  // The empty frame stays as 0x0A 0x00, since dropping it would shift the index of later elements.
  // 500 is 3 * 128 + 116, giving 0xF4 0x03. The 0x0A after the tag 0x2A is the length of
  // "downstream", not another tag.
  EXPECT_EQ(Encode(r), Bytes({0x0A, 0x02, 'a', 'b', 0x0A, 0x00, 0x20, 0xF4, 0x03, 0x2A, 0x0A,
                              'd',  'o',  'w', 'n', 's',  't',  'r',  'e',  'a',  'm'}));
}

TEST(WireTest, ResponsesMapNestsDataResponse) {
  pluginv2::QueryDataResponse resp;
  (*resp.mutable_responses())["A"].set_status(200);  // 0x20 0xC8 0x01
  // Lengths add up from the inside: the response takes 3 bytes, and the entry takes 3 for its key
  // plus 2 for the value's tag and length plus those 3, which is 8.
  EXPECT_EQ(Encode(resp), Bytes({0x0A, 0x08, 0x0A, 0x01, 'A', 0x12, 0x03, 0x20, 0xC8, 0x01}));
  // An entry whose value is all zero still carries its key and an empty value.
  pluginv2::QueryDataResponse empty_value;
  (*empty_value.mutable_responses())["B"];
  // This case is checked by a round trip instead of a byte comparison: the key must survive
  // although its value has nothing set.
  std::string enc = Encode(empty_value);
  pluginv2::QueryDataResponse back;
  ASSERT_TRUE(back.ParseFromString(enc));
  ASSERT_EQ(back.responses().count("B"), 1u);
}

TEST(WireTest, CallResourceHeadersAreStringLists) {
  pluginv2::CallResourceResponse r;
  r.set_code(404);
  // Indexing inserts an empty list under "X". The reference is needed, because additions to a copy
  // would never reach the message.
  auto& l = (*r.mutable_headers())["X"];
  l.add_values("1");
  l.add_values("2");
  // 404 is 3 * 128 + 20, giving 0x94 0x03. The list holds two three-byte strings, so its length is
  // 6, and the entry is 3 + 2 + 6 = 11 bytes, 0x0B.
  EXPECT_EQ(Encode(r), Bytes({0x08, 0x94, 0x03, 0x12, 0x0B, 0x0A, 0x01, 'X', 0x12, 0x06, 0x0A, 0x01,
                              '1', 0x0A, 0x01, '2'}));
}

TEST(WireTest, NestedPayloadAndHealthEnum) {
  pluginv2::CollectMetricsResponse m;
  m.mutable_metrics()->set_prometheus("abc");
  EXPECT_EQ(Encode(m), Bytes({0x0A, 0x05, 0x0A, 0x03, 'a', 'b', 'c'}));
  pluginv2::CheckHealthResponse h;
  h.set_status(pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(Encode(h), Bytes({0x08, 0x01}));
  // Going back to the zero value removes the field from the output again, so a reader cannot tell
  // UNKNOWN from a status that was never set.
  h.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
  EXPECT_EQ(Encode(h), "");
}

TEST(WireTest, UnknownFieldsAreSkipped) {
  // refId "A", then field 99 varint 7 (tag 99 << 3 = 792 = 0x98 0x06), then queryType "q".
  pluginv2::DataQuery q;
  // The wire type in the tag tells the parser how far to skip. Reading queryType correctly after
  // the unknown field shows that parsing resumed at the right byte.
  ASSERT_TRUE(q.ParseFromString(Bytes({0x0A, 0x01, 'A', 0x98, 0x06, 0x07, 0x32, 0x01, 'q'})));
  EXPECT_EQ(q.refid(), "A");
  EXPECT_EQ(q.querytype(), "q");
}

TEST(WireTest, ErrorInfoInsideStatusDetails) {
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = "plugin";
  // The entry length 0x15 is 21: 2 + 11 bytes for the key and 2 + 6 for the value. The other
  // fields of the message are empty and leave no bytes.
  EXPECT_EQ(Encode(info), Bytes({0x1A, 0x15, 0x0A, 0x0B, 'e',  'r', 'r', 'o', 'r', 'S', 'o', 'u',
                                 'r',  'c',  'e',  0x12, 0x06, 'p', 'l', 'u', 'g', 'i', 'n'}));
  google::rpc::Status st;
  st.set_code(2);
  // PackFrom stores the serialised message together with a type URL built from a fixed prefix and
  // the full message name, by which a receiver picks the type to unpack.
  st.add_details()->PackFrom(info);
  EXPECT_EQ(st.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
}

TEST(WireTest, DescriptorShape) {
  const auto* file = pluginv2::DataQuery::descriptor()->file();
  EXPECT_EQ(file->package(), "pluginv2");
  EXPECT_EQ(file->message_type_count(), 33);
  EXPECT_EQ(file->enum_type_count(), 1);
  // Each map field makes the compiler generate a nested entry message, so map entries count here
  // too. Only direct children of top-level messages are added up.
  int nested = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    nested += file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(nested, 13);
  // Indexes 0 and 32 are the first and last of the 33 messages, so these two checks also pin the
  // declaration order at both ends.
  EXPECT_EQ(file->message_type(0)->name(), "AppInstanceSettings");
  EXPECT_EQ(file->message_type(32)->name(), "StatusResult");

  struct Method {
    const char* full_name;
    bool server_streaming;
  };
  const std::vector<Method> methods = {
      {"pluginv2.Resource.CallResource", true},
      {"pluginv2.Data.QueryData", false},
      {"pluginv2.Data.QueryChunkedData", true},
      {"pluginv2.Diagnostics.CheckHealth", false},
      {"pluginv2.Diagnostics.CollectMetrics", false},
      {"pluginv2.Stream.SubscribeStream", false},
      {"pluginv2.Stream.RunStream", true},
      {"pluginv2.Stream.PublishStream", false},
      {"pluginv2.AdmissionControl.ValidateAdmission", false},
      {"pluginv2.AdmissionControl.MutateAdmission", false},
      {"pluginv2.ResourceConversion.ConvertObjects", false},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& m : methods) {
    const auto* md = pool->FindMethodByName(m.full_name);
    // A fatal assertion is needed here, since the next lines dereference the descriptor.
    ASSERT_NE(md, nullptr) << m.full_name;
    EXPECT_EQ(md->server_streaming(), m.server_streaming) << m.full_name;
    EXPECT_FALSE(md->client_streaming()) << m.full_name;
  }
  EXPECT_EQ(file->service_count(), 6);
  const auto* adm = pool->FindMessageTypeByName("pluginv2.AdmissionRequest");
  // The default JSON name drops each underscore and capitalises the letter after it. A name
  // without underscores, such as lastUpdatedMS, stays as it is.
  EXPECT_EQ(adm->FindFieldByName("object_bytes")->json_name(), "objectBytes");
  EXPECT_EQ(adm->FindFieldByName("old_object_bytes")->json_name(), "oldObjectBytes");
  const auto* ds = pool->FindMessageTypeByName("pluginv2.DataSourceInstanceSettings");
  EXPECT_EQ(ds->FindFieldByName("lastUpdatedMS")->json_name(), "lastUpdatedMS");
  EXPECT_NE(ds->FindNestedTypeByName("DecryptedSecureJsonDataEntry"), nullptr);
}

TEST(WireTest, ControlServiceMessagesAndMethods) {
  plugin::ConnInfo conn;
  conn.set_service_id(5);
  conn.set_network("unix");
  conn.set_address("a");
  // Repeated calls return the same sub-message, so the three setters fill one knock of 2 + 2 + 3 =
  // 7 bytes.
  conn.mutable_knock()->set_knock(true);
  conn.mutable_knock()->set_ack(true);
  conn.mutable_knock()->set_error("e");
  EXPECT_EQ(Encode(conn), Bytes({0x08, 0x05, 0x12, 0x04, 'u',  'n',  'i',  'x',  0x1A, 0x01,
                                 'a',  0x22, 0x07, 0x08, 0x01, 0x10, 0x01, 0x1A, 0x01, 'e'}));
  plugin::StdioData out;
  out.set_channel(plugin::StdioData::STDERR);
  out.set_data("x");
  EXPECT_EQ(Encode(out), Bytes({0x08, 0x02, 0x12, 0x01, 'x'}));
  EXPECT_EQ(plugin::StdioData::STDOUT, 1);
  EXPECT_EQ(Encode(plugin::Empty()), "");

  struct Method {
    const char* full_name;
    const char* input;
    const char* output;
    bool client_streaming;
    bool server_streaming;
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The temporary vector lives until the loop ends, so the references to its elements stay valid.
  for (const Method& m : std::vector<Method>{
           {"plugin.GRPCBroker.StartStream", "plugin.ConnInfo", "plugin.ConnInfo", true, true},
           {"plugin.GRPCController.Shutdown", "plugin.Empty", "plugin.Empty", false, false},
           {"plugin.GRPCStdio.StreamStdio", "google.protobuf.Empty", "plugin.StdioData", false,
            true},
       }) {
    const auto* md = pool->FindMethodByName(m.full_name);
    ASSERT_NE(md, nullptr) << m.full_name;
    EXPECT_EQ(md->input_type()->full_name(), m.input) << m.full_name;
    EXPECT_EQ(md->output_type()->full_name(), m.output) << m.full_name;
    EXPECT_EQ(md->client_streaming(), m.client_streaming) << m.full_name;
    EXPECT_EQ(md->server_streaming(), m.server_streaming) << m.full_name;
  }
}

}  // namespace
