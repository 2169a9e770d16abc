// Fuzzes the JSON frame document reader: any input either reads into a frame or is answered
// with an error; nothing crashes. A frame that was read is written again (as JSON and as
// Arrow, and the Arrow bytes read back), which must not fail for field length reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/arrow.h"
#include "data/frame_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnix::data;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Frame frame;
  tarnix::base::Error err = UnmarshalJSON(text, &frame);
  if (!err.ok()) {
    if (err.Message().empty()) std::abort();  // a rejection always says why
    if (!frame.fields.empty()) std::abort();  // and keeps nothing
    return 0;
  }
  // Fields of a frame that was read all have the same length.
  if (!frame.RowLen().ok()) std::abort();
  // Writing may fail only for values JSON cannot carry (numbers that overflowed to infinity
  // in metadata), and then with a message.
  auto json = MarshalJSON(frame);
  if (!json.ok() && json.error().Message().empty()) std::abort();
  std::string arrow;
  if (MarshalArrow(frame, &arrow).ok()) {
    auto back = UnmarshalArrow(arrow);
    if (!back.ok()) std::abort();
  }
  (void)UnmarshalFramesJSON(text);
  return 0;
}
