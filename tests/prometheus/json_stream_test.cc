// The streaming JSON reader: tokens that cross buffer loads, escapes, raw-bytes capture,
// skipping, peeking and the sticky error, read from memory and from bodies that hand out a few
// bytes per read.
#include "prometheus/converter/json_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "prometheus/converter_support.h"

namespace tarnix::prometheus::converter {
namespace {

using prometheus::testing::ChunkedBody;

// A reader over `text` in memory (chunk 0) or through a body of `chunk` bytes per read and the
// smallest buffer.
struct Reader {
  Reader(const std::string& text, size_t chunk) {
    if (chunk == 0) {
      stream = std::make_unique<JSONStream>(std::string_view(text));
    } else {
      body = std::make_unique<ChunkedBody>(text, chunk);
      stream = std::make_unique<JSONStream>(*body, 64);
    }
  }
  // The body must live as long as the stream that reads from it. Members are destroyed in reverse
  // order of declaration, so body has to stay declared before stream.
  std::unique_ptr<ChunkedBody> body;
  std::unique_ptr<JSONStream> stream;
};

// 0 reads from memory, 1 and 3 split tokens and escapes between reads, 64 equals the buffer size
// used by Reader, and 1000 offers more than the buffer holds.
const size_t kChunks[] = {0, 1, 3, 64, 1000};

TEST(JSONStreamTest, ReadsTokensAcrossLoads) {
  std::string long_text(300, 'x');
  long_text[150] = '\\';  // an escaped quote in the middle of a long string
  long_text.insert(151, "\"");
  // Longer than the 64-byte buffer, so the number cannot be decoded from one load.
  std::string long_number = "1." + std::string(200, '5');
  std::string text = "{\"k\\u00e9y\" : \"a\\n\\\"b\\\\ \\ud83d\\ude00 \\udc00\"," +
                     std::string(100, ' ') + "\"long\":\"" + long_text + "\",\"n\":" + long_number +
                     ",\"i\":[-128,127,0],\"raw\":\"a\\\"b\\u0041\",\"z\":null}";
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    Reader r(text, chunk);
    JSONStream& s = *r.stream;
    EXPECT_EQ(s.ReadObjectField(), "k\xc3\xa9y");
    // The surrogate pair d83d de00 becomes one four-byte character, while the lone dc00 is
    // replaced with U+FFFD (ef bf bd).
    EXPECT_EQ(s.ReadString(), "a\n\"b\\ \xf0\x9f\x98\x80 \xef\xbf\xbd");
    EXPECT_EQ(s.ReadObjectField(), "long");
    std::string want_long = long_text;
    // Decoding drops the backslash at 150 and keeps the quote: 301 characters become 300.
    want_long.erase(150, 1);
    EXPECT_EQ(s.ReadString(), want_long);
    EXPECT_EQ(s.ReadObjectField(), "n");
    EXPECT_DOUBLE_EQ(s.ReadFloat64(), 1.5555555555555556);
    EXPECT_EQ(s.ReadObjectField(), "i");
    std::vector<int> ints;
    while (s.ReadArray()) ints.push_back(s.ReadInt8());
    EXPECT_EQ(ints, (std::vector<int>{-128, 127, 0}));
    EXPECT_EQ(s.ReadObjectField(), "raw");
    EXPECT_EQ(s.ReadStringAsSlice(), "a\\\"b\\u0041");
    EXPECT_EQ(s.ReadObjectField(), "z");
    EXPECT_EQ(s.WhatIsNext(), JSONValueType::kNil);
    // null reads as an empty string without setting the error.
    EXPECT_EQ(s.ReadString(), "");
    // An empty name marks the end of the object.
    EXPECT_EQ(s.ReadObjectField(), "");
    EXPECT_TRUE(s.Error().ok()) << s.Error().Message();
  }
}

TEST(JSONStreamTest, SkipAndReturnBytesGivesTheExactText) {
  // The string inside a holds an escaped quote followed by ]}, so brackets inside strings must not
  // count towards nesting.
  const std::string value =
      "{\"a\" : [1, -2.5e3, true, false, null, \"s\\\"]}\"], \"b\":{}, \"c\":[], "
      "\"d\":{\"e\":[[{}]]}}";
  std::string text = "[" + value + ", " + value + " ,3]";
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    Reader r(text, chunk);
    JSONStream& s = *r.stream;
    ASSERT_TRUE(s.ReadArray());
    EXPECT_EQ(s.SkipAndReturnBytes(), value);
    ASSERT_TRUE(s.ReadArray());
    // Peeking must not consume, since Skip still has to pass over the whole object.
    EXPECT_EQ(s.WhatIsNext(), JSONValueType::kObject);
    s.Skip();
    ASSERT_TRUE(s.ReadArray());
    EXPECT_EQ(s.WhatIsNext(), JSONValueType::kNumber);
    EXPECT_EQ(s.ReadFloat64(), 3.0);
    EXPECT_FALSE(s.ReadArray());
    EXPECT_TRUE(s.Error().ok()) << s.Error().Message();
  }
}

TEST(JSONStreamTest, ReadsGenericValues) {
  std::string text = R"({"n":1.5,"s":"x","b":[true,null],"o":{"z":1,"a":{}},"":7,"e":-0})";
  for (size_t chunk : kChunks) {
    Reader r(text, chunk);
    base::JSON v = r.stream->Read();
    ASSERT_TRUE(r.stream->Error().ok()) << r.stream->Error().Message();
    // The member with the empty key is absent, yet e after it is still read. Keys print in sorted
    // order and -0 keeps its sign.
    EXPECT_EQ(base::WriteJSON(v), R"({"b":[true,null],"e":-0,"n":1.5,"o":{"a":{},"z":1},"s":"x"})");
  }
}

// Malformed input: the first error sticks and later reads give zero values.
TEST(JSONStreamTest, ErrorsAreSticky) {
  struct Bad {
    std::string text;
    std::string error;  // start of the error text
  };
  const Bad cases[] = {
      {"{\"a\" 1}", "ReadObjectField: expect ':' after object key, but found '1'"},
      {"{\"a\":tru}", "Skip: invalid literal, expect true"},
      {"{\"a\":01}", "Skip: invalid number \"01\""},
      {"{\"a\":[1 2]}", "Skip: expect ',' or ']', but found '2'"},
      {"{\"a\":[1,2}", "Skip: expect ',' or ']', but found '}'"},
      {"{\"a\":\"\\x\"}", "Skip: "},
      {"{\"a\":\"abc", "Skip: unexpected EOF"},
      {"{\"a\":-}", "Skip: invalid number \"-\""},
      {"{\"a\":[[[[", "Skip: unexpected EOF"},
      {",\"a\":1}", "ReadObjectField: expect '{' or null, but found ','"},
      {"\x01", "ReadObjectField: expect '{' or null, but found '\\x01'"},
  };
  for (const Bad& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(c.text + " / " + std::to_string(chunk));
      Reader r(c.text, chunk);
      JSONStream& s = *r.stream;
      std::string_view key = s.ReadObjectField();
      // An empty key means ReadObjectField has already failed; otherwise the error lies in the
      // value and Skip has to find it.
      if (!key.empty()) s.Skip();
      ASSERT_FALSE(s.Error().ok());
      std::string first = s.Error().Message();
      EXPECT_EQ(first.substr(0, c.error.size()), c.error) << first;
      EXPECT_EQ(s.ReadObjectField(), "");
      EXPECT_FALSE(s.ReadArray());
      EXPECT_EQ(s.ReadFloat64(), 0.0);
      EXPECT_EQ(s.ReadString(), "");
      EXPECT_EQ(s.Error().Message(), first);
    }
  }
}

// 1.0 and 1e2 are whole in value but are refused because of their form, as are the leading zero
// and the plus sign. A refused number reads as 0, so only Error() tells it from a real zero.
TEST(JSONStreamTest, Int8Range) {
  const struct {
    const char* text;
    bool ok;
    int want;
  } cases[] = {{"127", true, 127}, {"-128", true, -128}, {"128", false, 0}, {"-129", false, 0},
               {"1.0", false, 0},  {"1e2", false, 0},    {"01", false, 0},  {"+1", false, 0}};
  for (const auto& c : cases) {
    JSONStream s{std::string_view(c.text)};
    int got = s.ReadInt8();
    EXPECT_EQ(s.Error().ok(), c.ok) << c.text << ": " << s.Error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Numbers decode to the correctly rounded double, whichever way they are decoded.
TEST(JSONStreamTest, NumbersAreCorrectlyRounded) {
  // A fixed seed gives the same inputs on each run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; i++) {
    // Up to 20 digits can exceed both 2^53 and a 64-bit integer, so the conversion has to round.
    int digits = 1 + static_cast<int>(rng() % 20);
    std::string text = rng() % 2 ? "-" : "";
    // The first digit is not zero because JSON forbids leading zeros.
    text += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < digits; d++) text += static_cast<char>('0' + rng() % 10);
    size_t dot = rng() % (text.size() + 1);
    // The point needs a digit on both sides: in -12 only position 2 qualifies, giving -1.2.
    if (dot > (text[0] == '-' ? 1u : 0u) && dot < text.size()) text.insert(dot, ".");
    // Exponents run from -20 to 19.
    if (i % 7 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    JSONStream s{std::string_view(text)};
    double got = s.ReadFloat64();
    ASSERT_TRUE(s.Error().ok()) << text;
    // The comparison is exact, so a result one bit away from strtod fails.
    ASSERT_EQ(got, std::strtod(text.c_str(), nullptr)) << text;
  }
}

}  // namespace
}  // namespace tarnix::prometheus::converter
