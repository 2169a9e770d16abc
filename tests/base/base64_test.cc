/*
 * Checks the Base64 functions against fixed pairs of plain and encoded text: both encoders run on
 * each input, and the one decoder must read both encoded forms back. Malformed text must come back
 * as an error, not as partial data.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string in, raw, padded;
  };
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg", "Zg=="},
                                         {"fo", "Zm8", "Zm8="},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"foob", "Zm9vYg", "Zm9vYg=="},
                                         {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
                                         {std::string("\0\xff\xfe", 3), "AP/+", "AP/+"},
                                         {"\xfb\xff", "+/8", "+/8="}}) {
    EXPECT_EQ(Base64RawStdEncode(c.in), c.raw);
    EXPECT_EQ(Base64StdEncode(c.in), c.padded);
    // Padding is optional for the decoder: "Zg" and "Zg==" both give "f".
    EXPECT_EQ(*Base64StdDecode(c.raw), c.in);
    EXPECT_EQ(*Base64StdDecode(c.padded), c.in);
  }
  // '_' is not in the standard alphabet; offsets count from 0, so the fifth character is byte 4.
  auto bad = Base64StdDecode("Zm9v_A");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 4");
  EXPECT_FALSE(Base64StdDecode("Z").ok());
}

}  // namespace
}  // namespace tarnix::base
