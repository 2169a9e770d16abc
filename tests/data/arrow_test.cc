#include "data/arrow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/json.h"
#include "common/skip_or_fail.h"
#include "data/test_frames.h"

namespace tarnix::data {
namespace {

using base::JSON;
using testing::AllTypesFrame;
using testing::T;

// ---- an independent reader: apache-arrow under node -----------------------------------------

bool HaveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Decodes Arrow bytes with the npm apache-arrow package; the JSON description printed by
// tests/tools/node/arrow_dump.mjs.
JSON DecodeWithArrowJs(const std::string& bytes) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarnix-arrow-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  static int counter = 0;
  std::filesystem::path file = dir / ("frame-" + std::to_string(counter++) + ".arrow");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = std::string("node ") + TARNIX_SOURCE_DIR + "/tests/tools/node/arrow_dump.mjs " +
                    file.string() + " 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return JSON();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int rc = pclose(p);
  std::filesystem::remove(file);
  if (rc != 0) {
    ADD_FAILURE() << "apache-arrow could not read the file (run `npm install` in "
                     "tests/tools/node if the package is missing):\n"
                  << output;
    return JSON();
  }
  return JSON::parse(output);
}

class ArrowJsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HaveNode()) return;
    TARNIX_SKIP_OR_FAIL("node is not installed: the Arrow output is not checked with apache-arrow");
  }
};

std::string Marshal(const Frame& f) {
  auto r = MarshalArrow(f);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST_F(ArrowJsTest, TimeSeriesFrame) {
  auto f = NewFrame(
      "A-series",
      NewField("Time", {}, std::vector<Time>{T(-1000000001), T(0), T(1700000000123456789)}),
      NewField("Value", Labels{{"job", "api"}},
               std::vector<std::optional<double>>{1.5, std::nullopt, -2.25}));
  f->ref_id = "A";
  JSON d = DecodeWithArrowJs(Marshal(*f));
  ASSERT_TRUE(d.is_object());
  EXPECT_TRUE(d["isFile"].get<bool>());
  EXPECT_EQ(d["metadata"], JSON::parse(R"({"name":"A-series","refId":"A"})"));
  const JSON& time = d["fields"][0];
  EXPECT_EQ(time["name"], "Time");
  EXPECT_EQ(time["nullable"], false);
  EXPECT_EQ(time["type"]["typeId"], "Timestamp");
  EXPECT_EQ(time["type"]["unit"], "NANOSECOND");
  EXPECT_TRUE(time["type"]["timezone"].is_null());
  EXPECT_EQ(time["metadata"], JSON::parse(R"({"tstype":"time"})"));
  const JSON& value = d["fields"][1];
  EXPECT_EQ(value["type"]["typeId"], "Float");
  EXPECT_EQ(value["type"]["precision"], 2);
  EXPECT_EQ(value["nullable"], true);
  EXPECT_EQ(value["metadata"], JSON::parse(R"({"labels":"{\"job\":\"api\"}","tstype":"number"})"));
  ASSERT_EQ(d["batches"].size(), 1u);
  EXPECT_EQ(d["numRecordBatches"], 1);
  const JSON& batch = d["batches"][0];
  EXPECT_EQ(batch["numRows"], 3);
  EXPECT_EQ(batch["columns"][0]["values"],
            JSON::parse(R"(["-1000000001","0","1700000000123456789"])"));
  EXPECT_EQ(batch["columns"][1]["nullCount"], 1);
  EXPECT_EQ(batch["columns"][1]["values"], JSON::parse("[1.5,null,-2.25]"));
}

TEST_F(ArrowJsTest, EveryFieldTypeRoundTrips) {
  auto f = AllTypesFrame(/*empty_json=*/true);
  JSON d = DecodeWithArrowJs(Marshal(*f));
  ASSERT_TRUE(d.is_object());
  struct Want {
    const char* type_id;
    int bit_width;  // 0: not checked
    bool is_signed;
    const char* tstype;
  };
  const Want kTypes[15] = {
      {"Int", 8, true, "number"},      {"Int", 16, true, "number"},   {"Int", 32, true, "number"},
      {"Int", 64, true, "number"},     {"Int", 8, false, "number"},   {"Int", 16, false, "number"},
      {"Int", 32, false, "number"},    {"Int", 64, false, "number"},  {"Float", 0, true, "number"},
      {"Float", 0, true, "number"},    {"Utf8", 0, false, "string"},  {"Bool", 0, false, "boolean"},
      {"Timestamp", 0, false, "time"}, {"Binary", 0, false, "other"}, {"Int", 16, false, "enum"},
  };
  const char* kValues[30] = {
      R"([-128,0,127])",
      R"([-1,null,1])",
      R"([-32768,0,32767])",
      R"([-2,null,2])",
      R"([-2147483648,0,2147483647])",
      R"([-3,null,3])",
      R"(["-9223372036854775808","0","9223372036854775807"])",
      R"(["-4",null,"4"])",
      R"([0,1,255])",
      R"([5,null,6])",
      R"([0,1,65535])",
      R"([7,null,8])",
      R"([0,1,4294967295])",
      R"([9,null,10])",
      R"(["0","1","18446744073709551615"])",
      R"(["11",null,"12"])",
      R"([1.5,-0.10000000149011612,3.4028234663852886e38])",
      R"([0.25,null,-2.5])",
      R"([0.1,-1e-7,1.7976931348623157e308])",
      R"([1.5,null,-3.25])",
      R"(["","a\"b\\c\n","héllo ✓"])",
      R"(["x",null,""])",
      R"([true,false,true])",
      R"([false,null,true])",
      R"(["-1500000001","0","1700000000123456789"])",
      R"(["1000000",null,"-86400000000000"])",
      R"([{"binary":"","length":0},{"binary":"{\"a\":[1,2]}","length":11},{"binary":"\"s\"","length":3}])",
      R"([{"binary":"[]","length":2},null,{"binary":"true","length":4}])",
      R"([0,2,65535])",
      R"([1,null,3])",
  };
  ASSERT_EQ(d["fields"].size(), 30u);
  ASSERT_EQ(d["batches"].size(), 1u);
  for (int i = 0; i < 30; i++) {
    const JSON& field = d["fields"][i];
    const Want& w = kTypes[i / 2];
    SCOPED_TRACE(f->fields[i]->name);
    EXPECT_EQ(field["name"], f->fields[i]->name);
    EXPECT_EQ(field["nullable"], i % 2 == 1);
    EXPECT_EQ(field["type"]["typeId"], w.type_id);
    if (w.bit_width) {
      EXPECT_EQ(field["type"]["bitWidth"], w.bit_width);
      EXPECT_EQ(field["type"]["isSigned"], w.is_signed);
    }
    EXPECT_EQ(field["metadata"]["tstype"], w.tstype);
    EXPECT_FALSE(field["metadata"].contains("labels"));
    const JSON& col = d["batches"][0]["columns"][i];
    EXPECT_EQ(col["nullCount"], i % 2 == 1 ? 1 : 0);
    EXPECT_EQ(col["values"], JSON::parse(kValues[i]));
  }
  EXPECT_EQ(d["fields"][16]["type"]["precision"], 1);  // float32 is single precision
}

TEST_F(ArrowJsTest, EmptyFrameDuplicateNamesAndMetadata) {
  auto f = NewFrame("empty", NewField("v", Labels{}, std::vector<std::optional<double>>{}),
                    NewField("v", {}, std::vector<std::string>{}));
  f->fields[1]->config = FieldConfig();
  f->fields[1]->config->unit = "ms";
  f->fields[1]->config->max = std::numeric_limits<double>::infinity();
  f->meta = FrameMeta();
  f->meta->executed_query_string = "up";
  JSON d = DecodeWithArrowJs(Marshal(*f));
  ASSERT_TRUE(d.is_object());
  EXPECT_TRUE(d["isFile"].get<bool>());
  EXPECT_EQ(d["numRecordBatches"], 0);
  EXPECT_EQ(d["metadata"]["meta"], R"({"typeVersion":[0,0],"executedQueryString":"up"})");
  EXPECT_EQ(d["metadata"]["name"], "empty");
  EXPECT_EQ(d["metadata"]["refId"], "");
  ASSERT_EQ(d["fields"].size(), 2u);
  EXPECT_EQ(d["fields"][0]["name"], "v");
  EXPECT_EQ(d["fields"][1]["name"], "v");
  EXPECT_EQ(d["fields"][0]["metadata"]["labels"], "{}");
  EXPECT_EQ(d["fields"][1]["metadata"],
            JSON::parse(R"({"config":"{\"unit\":\"ms\",\"max\":null}","tstype":"string"})"));

  // No fields at all is a valid file too.
  JSON none = DecodeWithArrowJs(Marshal(Frame("nothing")));
  EXPECT_EQ(none["fields"].size(), 0u);
  EXPECT_EQ(none["numRecordBatches"], 0);
}

TEST_F(ArrowJsTest, LongerColumnsAndAllNulls) {
  // Lengths that are not a multiple of 8 exercise bitmap tails and buffer padding.
  std::vector<std::optional<bool>> flags;
  std::vector<std::optional<std::string>> texts;
  std::vector<int16_t> nums;
  for (int i = 0; i < 21; i++) {
    flags.push_back(i % 3 == 0 ? std::nullopt : std::optional<bool>(i % 2 == 0));
    texts.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::string(i, 'x')));
    nums.push_back(static_cast<int16_t>(i * 7));
  }
  auto f = NewFrame("", NewField("b", {}, flags), NewField("s", {}, texts), NewField("n", {}, nums),
                    NewField("z", {}, std::vector<std::optional<int32_t>>(21)));
  JSON d = DecodeWithArrowJs(Marshal(*f));
  ASSERT_TRUE(d.is_object());
  const JSON& cols = d["batches"][0]["columns"];
  for (int i = 0; i < 21; i++) {
    if (flags[i]) {
      EXPECT_EQ(cols[0]["values"][i], *flags[i]) << i;
    } else {
      EXPECT_TRUE(cols[0]["values"][i].is_null()) << i;
    }
    if (texts[i]) {
      EXPECT_EQ(cols[1]["values"][i], *texts[i]) << i;
    } else {
      EXPECT_TRUE(cols[1]["values"][i].is_null()) << i;
    }
    EXPECT_EQ(cols[2]["values"][i], nums[i]);
    EXPECT_TRUE(cols[3]["values"][i].is_null());
  }
  EXPECT_EQ(cols[3]["nullCount"], 21);
}

// ---- the module's own reader and the error paths ---------------------------------------------

TEST(ArrowTest, OwnReaderRoundTrip) {
  auto f = AllTypesFrame(true);
  f->fields[3]->labels = Labels{{"a", "b"}};
  f->fields[4]->config = FieldConfig();
  f->fields[4]->config->display_name = "x";
  f->meta = FrameMeta();
  f->meta->type = kFrameTypeTimeSeriesMulti;
  auto back = UnmarshalArrow(Marshal(*f));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->name, "all");
  EXPECT_EQ(back->ref_id, "A");
  EXPECT_EQ(back->meta->type, FrameType(kFrameTypeTimeSeriesMulti));
  ASSERT_EQ(back->fields.size(), 30u);
  for (size_t i = 0; i < 30; i++) {
    const Field& w = *f->fields[i];
    const Field& g = *back->fields[i];
    EXPECT_EQ(g.Type(), w.Type()) << w.name;
    EXPECT_EQ(g.labels, w.labels) << w.name;
    for (size_t r = 0; r < 3; r++) EXPECT_EQ(g.At(r), w.At(r)) << w.name << " row " << r;
  }
  EXPECT_EQ(back->fields[4]->config->display_name, "x");

  // NaN and infinities travel as they are.
  auto nan = NewFrame("", NewField("v", {}, std::vector<double>{NAN, -INFINITY}));
  auto nb = UnmarshalArrow(Marshal(*nan));
  ASSERT_TRUE(nb.ok());
  EXPECT_TRUE(std::isnan(std::get<double>(nb->At(0, 0))));
  EXPECT_EQ(std::get<double>(nb->At(0, 1)), -INFINITY);
}

TEST(ArrowTest, LayoutIsAligned) {
  auto f = AllTypesFrame(true);
  std::string bytes = Marshal(*f);
  EXPECT_EQ(bytes.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "ARROW1");
  // Schema message: continuation marker, then a metadata length that keeps 8-byte alignment.
  uint32_t cont, len;
  std::memcpy(&cont, bytes.data() + 8, 4);
  std::memcpy(&len, bytes.data() + 12, 4);
  EXPECT_EQ(cont, 0xFFFFFFFFu);
  EXPECT_EQ((16 + len) % 8, 0u);
  EXPECT_LE(bytes.size(), EstimateArrowSize(*f));
}

TEST(ArrowTest, FailuresWriteNothing) {
  auto f = NewFrame("", NewField("a", {}, std::vector<int64_t>{1, 2}),
                    NewField("b", {}, std::vector<int64_t>{1, 2, 3}));
  std::string out = "keep";
  base::Error err = MarshalArrow(*f, &out);
  EXPECT_EQ(err.Message(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 3");
  EXPECT_EQ(out, "keep");
  f->fields[1] = nullptr;
  EXPECT_EQ(MarshalArrow(*f, &out).Message(), "frame's field at index 1 is nil");
  auto meta = NewFrame("", NewField("a", {}, std::vector<int64_t>{}));
  meta->meta = FrameMeta();
  meta->meta->custom = JSON::array({std::nan("")});
  EXPECT_FALSE(MarshalArrow(*meta, &out).ok());
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(MarshalArrow(Frames{NewFrame("x"), nullptr}).error().Message(), "frame can not be nil");
  // Appending after existing bytes keeps them and writes a complete file after them.
  std::string two = "prefix";
  ASSERT_TRUE(MarshalArrow(*AllTypesFrame(), &two).ok());
  EXPECT_TRUE(UnmarshalArrow(std::string_view(two).substr(6)).ok());
}

TEST(ArrowTest, ReaderRejectsDamagedFiles) {
  std::string good = Marshal(*AllTypesFrame());
  EXPECT_FALSE(UnmarshalArrow("").ok());
  EXPECT_FALSE(UnmarshalArrow("ARROW1").ok());
  // Every truncation and a sweep of single-byte corruptions fail cleanly or decode.
  for (size_t n = 0; n < good.size(); n += 7) {
    EXPECT_FALSE(UnmarshalArrow(std::string_view(good).substr(0, n)).ok()) << n;
  }
  for (size_t i = 0; i < good.size(); i += 3) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    (void)UnmarshalArrow(bad);  // must not crash
  }
}

}  // namespace
}  // namespace tarnix::data
