#include "base/json.h"

#include <gtest/gtest.h>

namespace tarnix::base {
namespace {

TEST(JsonTest, WritesGoCompatibleText) {
  Json v = {{"b", 1}, {"a", "<x&y>"}, {"c", {1.5, 1e21, 1e-7, 0.000001, 100.0}}};
  EXPECT_EQ(WriteJson(v),
            R"({"a":"\u003cx\u0026y\u003e","b":1,"c":[1.5,1e+21,1e-7,0.000001,100]})");
  EXPECT_EQ(WriteJson(Json("\xe2\x80\xa8\n\x01\xff")), R"("\u2028\n\u0001\ufffd")");
  EXPECT_EQ(WriteJson(Json("<"), {.escape_html = false}), R"("<")");
  std::string f32;
  AppendJsonFloat(f32, 0.1f, 32);
  EXPECT_EQ(f32, "0.1");
}

TEST(JsonTest, ParseErrors) {
  EXPECT_TRUE(ParseJson(R"({"a":[1,2]})").ok());
  EXPECT_EQ(ParseJson("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("x").error().Message(),
            "invalid character 'x' looking for beginning of value");
  EXPECT_STREQ(JsonTypeName(Json::object()), "map[string]interface {}");
  EXPECT_STREQ(JsonTypeName(Json(3)), "float64");
}

}  // namespace
}  // namespace tarnix::base
