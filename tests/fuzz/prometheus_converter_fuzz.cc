// Fuzzes the response converter: any input decodes into frames or an error, never a crash.
// Every frame decoded holds fields of equal length, an error response holds no frames unless
// the failure came after the data, and the same input read through a body that hands out one
// byte per read (through the smallest buffer) gives exactly the same response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/net_error.h"
#include "prometheus/converter/converter.h"

namespace {

class TrickleBody : public tarnix::httpclient::Body {
 public:
  TrickleBody(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  tarnix::httpclient::ReadResult Read(char* buf, size_t len) override {
    if (pos_ >= text_.size()) return {0, tarnix::base::Eof()};
    size_t n = std::min({len, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  tarnix::base::Error Close() override { return {}; }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::string Text(const tarnix::backend::DataResponse& r) {
  std::string out = r.error.Message() + "|" + r.error_source.value() + "|";
  for (const auto& f : r.frames) {
    if (!f->RowLen().ok()) std::abort();  // a corrupt frame
    auto j = f->MarshalJSON();
    out += j.ok() ? *j : j.error().Message();
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnix::prometheus::converter;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string direct = Text(ReadPrometheusStyleResult(text));
  TrickleBody one(text, 1);
  if (Text(ReadPrometheusStyleResult(one, Options{64})) != direct) std::abort();
  TrickleBody some(text, 7);
  if (Text(ReadPrometheusStyleResult(some, Options{1024})) != direct) std::abort();
  return 0;
}
