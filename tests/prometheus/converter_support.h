// Helpers of the converter and exemplar tests: a streaming body that hands out its text a few
// bytes per read (optionally failing after some bytes), and a comparable text of a decoded
// response. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "backend/records.h"
#include "base/net_error.h"
#include "httpclient/http.h"

namespace tarnix::prometheus::testing {

// A body over `text` that returns at most `chunk` bytes per read; after `fail_after` bytes it
// fails with `failure` instead of going on (never when fail_after is npos).
class ChunkedBody : public httpclient::Body {
 public:
  ChunkedBody(std::string text, size_t chunk, size_t fail_after = std::string::npos,
              base::Error failure = {})
      : text_(std::move(text)), chunk_(chunk), fail_after_(fail_after), failure_(failure) {}

  httpclient::ReadResult Read(char* buf, size_t len) override {
    reads_++;
    size_t end = std::min(text_.size(), fail_after_);
    if (pos_ >= end) {
      if (pos_ < text_.size()) return {0, failure_};
      return {0, base::Eof()};
    }
    size_t n = std::min({len, chunk_, end - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::Error Close() override { return {}; }
  size_t reads() const { return reads_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t fail_after_;
  base::Error failure_;
  size_t reads_ = 0;
};

// The error text, the error source and the JSON document of every frame, one per line.
inline std::string ResponseText(const backend::DataResponse& r) {
  std::string out = "error=" + r.error.Message() + "\nsource=" + r.error_source.value() + "\n";
  for (const auto& f : r.frames) {
    auto j = f->MarshalJSON();
    out += j.ok() ? *j : "<" + j.error().Message() + ">";
    out += "\n";
  }
  return out;
}

}  // namespace tarnix::prometheus::testing
