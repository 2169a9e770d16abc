#include "base/json.h"

#include <gtest/gtest.h>

namespace tarnix::base {
namespace {

TEST(JSONTest, WritesGoCompatibleText) {
  JSON v = {{"b", 1}, {"a", "<x&y>"}, {"c", {1.5, 1e21, 1e-7, 0.000001, 100.0}}};
  EXPECT_EQ(WriteJSON(v),
            R"({"a":"\u003cx\u0026y\u003e","b":1,"c":[1.5,1e+21,1e-7,0.000001,100]})");
  EXPECT_EQ(WriteJSON(JSON("\xe2\x80\xa8\n\x01\xff")), R"("\u2028\n\u0001\ufffd")");
  EXPECT_EQ(WriteJSON(JSON("<"), {.escape_html = false}), R"("<")");
  std::string f32;
  AppendJSONFloat(f32, 0.1f, 32);
  EXPECT_EQ(f32, "0.1");
}

TEST(JSONTest, ParseErrors) {
  EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})").ok());
  EXPECT_EQ(ParseJSON("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("x").error().Message(),
            "invalid character 'x' looking for beginning of value");
  EXPECT_STREQ(JSONTypeName(JSON::object()), "map[string]interface {}");
  EXPECT_STREQ(JSONTypeName(JSON(3)), "float64");
}

}  // namespace
}  // namespace tarnix::base
