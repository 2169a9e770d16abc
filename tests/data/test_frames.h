// Frames used by several data tests.
#pragma once

#include <cmath>
#include <limits>
#include <string>

#include "data/frame.h"

namespace tarnix::data::testing {

// Takes nanoseconds since the Unix epoch, negative for earlier times: T(1500000000) is 1.5 s after
// it.
inline Time T(int64_t ns) { return base::FromUnixNanos(ns); }

// One field of every one of the 30 types, three rows each; nullable fields hold a null in
// row 1. Texts include an empty string; plain JSON includes an empty value when
// `empty_json` is set (the JSON encoding writes that as null).
inline FrameSharedPtr AllTypesFrame(bool empty_json = true) {
  using std::nullopt;
  using std::optional;
  // Plain integer fields reach the limits of their type, so a narrowing or sign mistake changes a
  // value; the 64-bit limits also lie beyond what a double holds exactly. Fractions such as 0.1
  // show whether a writer prints enough digits to read back. The strings need escaping and hold
  // multi-byte UTF-8, and the nullable string ends in an empty text that must stay distinct from
  // the null in row 1. Times include one before the epoch and ones that are not whole
  // milliseconds.
  auto f = NewFrame(
      "all", NewField("i8", {}, std::vector<int8_t>{-128, 0, 127}),
      NewField("ni8", {}, std::vector<optional<int8_t>>{-1, nullopt, 1}),
      NewField("i16", {}, std::vector<int16_t>{-32768, 0, 32767}),
      NewField("ni16", {}, std::vector<optional<int16_t>>{-2, nullopt, 2}),
      NewField("i32", {}, std::vector<int32_t>{INT32_MIN, 0, INT32_MAX}),
      NewField("ni32", {}, std::vector<optional<int32_t>>{-3, nullopt, 3}),
      NewField("i64", {}, std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}),
      NewField("ni64", {}, std::vector<optional<int64_t>>{-4, nullopt, 4}),
      NewField("u8", {}, std::vector<uint8_t>{0, 1, 255}),
      NewField("nu8", {}, std::vector<optional<uint8_t>>{5, nullopt, 6}),
      NewField("u16", {}, std::vector<uint16_t>{0, 1, 65535}),
      NewField("nu16", {}, std::vector<optional<uint16_t>>{7, nullopt, 8}),
      NewField("u32", {}, std::vector<uint32_t>{0, 1, UINT32_MAX}),
      NewField("nu32", {}, std::vector<optional<uint32_t>>{9, nullopt, 10}),
      NewField("u64", {}, std::vector<uint64_t>{0, 1, UINT64_MAX}),
      NewField("nu64", {}, std::vector<optional<uint64_t>>{11, nullopt, 12}),
      NewField("f32", {}, std::vector<float>{1.5f, -0.1f, 3.4028235e38f}),
      NewField("nf32", {}, std::vector<optional<float>>{0.25f, nullopt, -2.5f}),
      NewField("f64", {}, std::vector<double>{0.1, -1e-7, 1.7976931348623157e308}),
      NewField("nf64", {}, std::vector<optional<double>>{1.5, nullopt, -3.25}),
      NewField("s", {}, std::vector<std::string>{"", "a\"b\\c\n", "héllo ✓"}),
      NewField("ns", {}, std::vector<optional<std::string>>{"x", nullopt, ""}),
      NewField("b", {}, std::vector<bool>{true, false, true}),
      NewField("nb", {}, std::vector<optional<bool>>{false, nullopt, true}),
      NewField("t", {}, std::vector<Time>{T(-1500000001), T(0), T(1700000000123456789)}),
      NewField("nt", {}, std::vector<optional<Time>>{T(1000000), nullopt, T(-86400000000000)}),
      NewField("j", {},
               std::vector<RawJSON>{RawJSON(empty_json ? "" : "0"), RawJSON("{\"a\":[1,2]}"),
                                    RawJSON("\"s\"")}),
      NewField("nj", {}, std::vector<optional<RawJSON>>{RawJSON("[]"), nullopt, RawJSON("true")}),
      NewField(
          "e",
          {}, std::vector<EnumItemIndex>{EnumItemIndex{0}, EnumItemIndex{2}, EnumItemIndex{65535}}),
      NewField("ne", {},
               std::vector<optional<EnumItemIndex>>{EnumItemIndex{1}, nullopt, EnumItemIndex{3}}));
  // Set so that a round trip can also show whether the frame's own members survive, not just its
  // fields.
  f->ref_id = "A";
  // A call builds its own frame, so a test may change the result without disturbing another.
  return f;
}

}  // namespace tarnix::data::testing
