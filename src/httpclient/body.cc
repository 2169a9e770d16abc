/*
 * Presents a string as a pull-style body and collects a body back into a string. Both sides rely
 * on the same convention: the end is reported as an Eof error, which ReadAll turns into success.
 */
#include "httpclient/body.h"

#include <algorithm>
#include <cstring>

#include "base/net_error.h"

namespace tarnix::httpclient {

namespace {

class StringBodyImpl : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, size_t len) override {
    if (closed_) return {0, errors::New("http: read on closed response body")};
    // An empty buffer yields neither data nor Eof, even at the end of the text.
    if (len == 0) return {};
    if (pos_ >= data_.size()) return {0, base::Eof()};
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    ReadResult r = body.Read(buf, sizeof buf);
    // Appended before the error is checked, because a read may deliver its last bytes together
    // with Eof. On another error the text gathered so far is discarded.
    out.append(buf, r.n);
    if (!r.err.ok()) {
      if (errors::Is(r.err, base::Eof())) return out;
      return r.err;
    }
  }
}

}  // namespace tarnix::httpclient
