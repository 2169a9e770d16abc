/*
 * Checks the JSON form of frames in both directions: exact texts for writing, and values or error
 * messages for reading. Round trips go through a comparison that accepts NaN as equal to NaN,
 * while the layout tests compare with literal documents. Times split into milliseconds plus
 * leftover nanoseconds, and non-finite floats become null plus an entry under entities. The schema
 * and the data can also travel separately, provided the schema is read first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/frame_json.h"
#include "data/test_frames.h"

namespace tarnix::data {
namespace {

using testing::AllTypesFrame;
using testing::T;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Element-wise equality that treats NaN as equal to NaN.
bool SameValue(const Value& a, const Value& b) {
  // Comparing the alternatives first means the std::get on b below cannot throw.
  if (a.index() != b.index()) return false;
  // This branch covers plain double alone. A float or an optional double falls through to the
  // variant's own comparison, where NaN is not equal to NaN.
  if (auto* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a == b;
}

// Config and meta are not compared here, so a test that sets them has to check them itself. A
// failed ASSERT leaves this helper but not the calling test.
void ExpectSameFrames(const Frame& want, const Frame& got) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.ref_id, want.ref_id);
  ASSERT_EQ(got.fields.size(), want.fields.size());
  for (size_t i = 0; i < want.fields.size(); i++) {
    const Field& w = *want.fields[i];
    const Field& g = *got.fields[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.Type(), w.Type()) << w.name;
    EXPECT_EQ(g.labels, w.labels) << w.name;
    // Equal lengths are a precondition for the row loop, which indexes both fields with the same
    // r.
    ASSERT_EQ(g.Len(), w.Len()) << w.name;
    for (size_t r = 0; r < w.Len(); r++) {
      EXPECT_TRUE(SameValue(g.At(r), w.At(r))) << w.name << " row " << r;
    }
  }
}

TEST(FrameJSONTest, EveryFieldTypeRoundTrips) {
  auto frame = AllTypesFrame(/*empty_json=*/false);
  frame->fields[0]->labels = Labels{{"job", "api"}};
  // An empty label set has to survive the trip as well, since ExpectSameFrames compares labels.
  frame->fields[1]->labels = Labels{};
  frame->fields[2]->config = FieldConfig();
  frame->fields[2]->config->unit = "ms";
  frame->meta = FrameMeta{};
  frame->meta->type = kFrameTypeTimeSeriesWide;
  frame->meta->executed_query_string = "up";
  auto text = MarshalJSON(*frame);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto back = FrameFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ExpectSameFrames(*frame, *back);
  EXPECT_EQ(back->meta->executed_query_string, "up");
  EXPECT_EQ(back->fields[2]->config->unit, "ms");
  // Writing what was read gives the same document.
  EXPECT_EQ(*MarshalJSON(*back), *text);
}

TEST(FrameJSONTest, SchemaLayout) {
  // The first field has neither name nor labels, and both keys are left out of its schema. The
  // optional element type shows up as nullable, and labels given as b, a are written in key order.
  auto f = NewFrame("", NewField("", {}, std::vector<std::optional<double>>{}),
                    NewField("e", Labels{{"b", "2"}, {"a", "1"}}, std::vector<EnumItemIndex>{}));
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kSchemaOnly),
            R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64",)"
            R"("nullable":true}},{"name":"e","type":"enum","typeInfo":{"frame":"enum"},)"
            R"("labels":{"a":"1","b":"2"}}]}})");
  f->name = "n";
  f->ref_id = "A";
  // The name and refId set above belong to the schema and do not appear here. Columns without rows
  // still get an empty array each, which keeps their positions.
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kDataOnly), R"({"data":{"values":[[],[]]}})");
  // The 33 characters end right after the refId value, so the test pins the order of name and
  // refId without repeating the fields.
  EXPECT_EQ(MarshalJSON(*f)->substr(0, 33), R"({"schema":{"name":"n","refId":"A")");
}

TEST(FrameJSONTest, EntitiesAndNanos) {
  // The missing value, NaN and infinity are all written as null. What tells them apart is
  // entities: row 2 is listed as NaN and row 3 as Inf, while row 1 is listed nowhere and reads as
  // missing. A column with nothing to report holds null in entities or nanos so that later columns
  // keep their index.
  auto f = NewFrame(
      "", NewField("t", {}, std::vector<Time>{T(0), T(1), T(2), T(3)}),
      NewField("v", {}, std::vector<std::optional<double>>{1.5, std::nullopt, std::nan(""), kInf}));
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kDataOnly),
            R"({"data":{"values":[[0,0,0,0],[1.5,null,null,null]],)"
            R"("entities":[null,{"NaN":[2],"Inf":[3]}],"nanos":[[0,1,2,3],null]}})");

  // 1500000 ns is 1 ms with 500000 ns left over. No float column needs entities, so that key is
  // absent.
  auto t = NewFrame("", NewField("t", {}, std::vector<Time>{T(1500000)}));
  EXPECT_EQ(*FrameToJSON(*t, FrameInclude::kDataOnly),
            R"({"data":{"values":[[1]],"nanos":[[500000]]}})");
  // Both times are whole milliseconds, so the nanos key disappears entirely.
  auto whole = NewFrame("", NewField("t", {}, std::vector<Time>{T(-2000000), T(5000000)}));
  EXPECT_EQ(*FrameToJSON(*whole, FrameInclude::kDataOnly), R"({"data":{"values":[[-2,5]]}})");
  // Before 1970 the milliseconds round down and the remainder stays positive.
  auto old = NewFrame("", NewField("t", {}, std::vector<Time>{T(-1500000001)}));
  // Truncating -1500000001 ns would give -1500 ms and a remainder of -1. Rounding down gives -1501
  // ms, and -1501000000 + 999999 is the original time.
  EXPECT_EQ(*FrameToJSON(*old, FrameInclude::kDataOnly),
            R"({"data":{"values":[[-1501]],"nanos":[[999999]]}})");

  auto f32 = NewFrame("", NewField("f", {}, std::vector<float>{-INFINITY, NAN}));
  std::string text = *MarshalJSON(*f32);
  // The keys come in a fixed order, NaN before NegInf, although the negative infinity is in the
  // earlier row.
  EXPECT_NE(text.find(R"("entities":[{"NaN":[1],"NegInf":[0]}])"), std::string::npos) << text;
  auto back = FrameFromJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(std::get<float>(back->At(0, 0)), -INFINITY);
  EXPECT_TRUE(std::isnan(std::get<float>(back->At(0, 1))));

  // Entities and nanos may come before the values they apply to.
  auto early = FrameFromJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}},{"typeInfo":{"frame":"float64",)"
      R"("nullable":true}}]},"data":{"nanos":[[7],null],"entities":[null,{"Inf":[0]}],)"
      R"("values":[[1],[null]]}})");
  ASSERT_TRUE(early.ok()) << early.error().Message();
  // 1 ms from values plus 7 ns from nanos makes 1000007 ns, so the reader has to hold on to the
  // early nanos until the values arrive.
  EXPECT_EQ(std::get<Time>(early->At(0, 0)), T(1000007));
  EXPECT_EQ(std::get<std::optional<double>>(early->At(1, 0)), kInf);
}

TEST(FrameJSONTest, FloatTexts) {
  // Plain notation runs from 1e-6 up to just below 1e21, and outside that range the text has an
  // exponent of at least two digits, as in 1e-07. The literal 9007199254740993 is 2^53 + 1, which
  // a double cannot hold; it rounds to the even neighbour ending in 992 before the writer sees it.
  struct Case {
    double v;
    const char* text;
  } f64[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {123456789.123, "123456789.123"},
      {1e-6, "0.000001"},
      {-0.000123, "-0.000123"},
      {1e-7, "1e-07"},
      {1.5e-10, "1.5e-10"},
      {1e15, "1000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : f64) {
    auto f = NewFrame("", NewField("v", {}, std::vector<double>{c.v}));
    EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kDataOnly),
              std::string(R"({"data":{"values":[[)") + c.text + "]]}}")
        << c.text;
  }
  // Floats get the shortest digits that identify them as 32-bit values: 0.1f prints as 0.1 and not
  // as the longer decimal of its widened double. 123456789.0f is stored as 123456792, and
  // 123456790 is enough to read it back, with a zero filling the last place.
  struct Case32 {
    float v;
    const char* text;
  } f32[] = {{0.1f, "0.1"},    {16777216.0f, "16777216"},        {123456789.0f, "123456790"},
             {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"}, {1.1f, "1.1"},
             {-0.5f, "-0.5"}};
  for (const auto& c : f32) {
    auto f = NewFrame("", NewField("v", {}, std::vector<float>{c.v}));
    EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kDataOnly),
              std::string(R"({"data":{"values":[[)") + c.text + "]]}}")
        << c.text;
  }
}

TEST(FrameJSONTest, RawJSONValues) {
  // Empty or malformed raw JSON turns into null, which keeps the surrounding document valid. Valid
  // raw JSON is copied with its own spaces, including the outer ones.
  auto f = NewFrame(
      "", NewField("j", {},
                   std::vector<RawJSON>{RawJSON(""), RawJSON("{bad"), RawJSON(" {\"a\": 1} ")}));
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kDataOnly),
            R"({"data":{"values":[[null,null, {"a": 1} ]]}})");
}

TEST(FrameJSONTest, FramesAndInclusions) {
  Frames frames{AllTypesFrame(false),
                NewFrame("second", NewField("x", {}, std::vector<bool>{true}))};
  auto text = MarshalJSON(frames);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)[0], '[');
  auto back = UnmarshalFramesJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  ExpectSameFrames(*frames[1], *(*back)[1]);
  EXPECT_EQ(UnmarshalFramesJSON("null")->size(), 0u);
  // A null frame pointer is reported as an error value instead of being dereferenced.
  EXPECT_EQ(MarshalJSON(Frames{nullptr}).error().Message(), "frame can not be nil");

  // A data-only document fills a frame whose schema came earlier.
  auto schema = *FrameToJSON(*frames[1], FrameInclude::kSchemaOnly);
  // The same frame takes both documents in this order: the first read creates a typed field with
  // no rows, and the second needs that type to interpret its values.
  Frame f;
  ASSERT_TRUE(UnmarshalJSON(schema, &f).ok());
  EXPECT_EQ(f.name, "second");
  EXPECT_EQ(f.fields[0]->Len(), 0u);
  ASSERT_TRUE(UnmarshalJSON(R"({"data":{"values":[[false,true]]}})", &f).ok());
  EXPECT_EQ(f.fields[0]->Len(), 2u);

  // Lengths matter once rows are written, so the full document is refused while the schema alone
  // still goes through.
  auto uneven = NewFrame("", NewField("a", {}, std::vector<int8_t>{1}),
                         NewField("b", {}, std::vector<int8_t>{}));
  EXPECT_EQ(MarshalJSON(*uneven).error().Message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  EXPECT_TRUE(FrameToJSON(*uneven, FrameInclude::kSchemaOnly).ok());
}

TEST(FrameJSONTest, ReadingErrors) {
  // A fragment without outer braces, so that a case can put it before or after the data.
  const char* kSchema = R"("schema":{"fields":[{"typeInfo":{"frame":"int8"}}]})";
  // The first case holds the same parts as a valid document but puts data ahead of schema, when
  // the field types are still unknown. 300 does not fit int8, whose largest value is 127, and a
  // quoted number gets the same message. A nanos value of 1000000 would be a whole millisecond and
  // is therefore out of range. The 2000 nested arrays must end in the depth error.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"data":{"values":[[1]]},)" + std::string(kSchema) + "}",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"other":1})", "unexpected field: other"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"decimal"}}]}})",
       "unknown field type: decimal"},
      {"{" + std::string(kSchema) + R"(,"data":{"values":[[300]]}})",
       "failed to read values of field 0: expected an integer in the range of int8"},
      {"{" + std::string(kSchema) + R"(,"data":{"values":[["1"]]}})",
       "failed to read values of field 0: expected an integer in the range of int8"},
      {"{" + std::string(kSchema) + R"(,"data":{"values":[[1],[2]]}})",
       "expected 1 arrays of values, one per field"},
      {"{" + std::string(kSchema) + R"(,"data":{"values":[[1]],"extra":[]}})",
       "unexpected field: extra"},
      {"{" + std::string(kSchema) + R"(,"data":{"values":[[1]],"entities":[{"NaN":[0]}]}})",
       "entities: field 0 is not a float field"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],)"
       R"("entities":[{"NaN":[5]}]}})",
       "entities: row 5 out of range"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},)"
       R"("data":{"values":[[1,2],[3]]}})",
       "failed to read values of field 1: expected 2 values, got 1"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1]],)"
       R"("nanos":[[1000000]]}})",
       "nanos: value out of range"},
      {"[1", "unexpected end of JSON input"},
      {R"({"schema":{"fields":"x"}})", "json: cannot unmarshal string into []field"},
      {std::string(2000, '[') + std::string(2000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // A new frame per case keeps fields from an earlier document from satisfying a later one.
    Frame f;
    base::Error err = UnmarshalJSON(c.doc, &f);
    EXPECT_EQ(err.Message(), c.error) << c.doc.substr(0, 120);
    EXPECT_TRUE(f.fields.empty());  // nothing partial is kept
  }
}

}  // namespace
}  // namespace tarnix::data
