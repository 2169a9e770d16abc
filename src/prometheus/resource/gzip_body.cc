/*
 * Turns a gzip-compressed body into one that yields plain bytes, using zlib's streaming inflate.
 * NewGzipBody reads and checks the first ten bytes, then hands them to a GzipBody as its first
 * input, so zlib still sees the complete stream. Each Read inflates into the caller's buffer and
 * calls Fill for more compressed bytes once pos_ reaches the end of input_. The first failure or
 * the end of data is kept in err_ and repeated by later reads.
 */
#include "prometheus/resource/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/net_error.h"

namespace tarnix::prometheus::resource {
namespace {

using httpclient::Body;
using httpclient::BodyPtr;
using httpclient::ReadResult;

constexpr size_t kInputBuffer = 16384;
constexpr size_t kHeaderSize = 10;

class GzipBody final : public Body {
 public:
  GzipBody(BodyPtr body, std::string head) : body_(std::move(body)), input_(std::move(head)) {
    std::memset(&zs_, 0, sizeof(zs_));
    // Adding 16 to the window bits makes zlib expect a gzip wrapper. ready_ records success, so
    // that the destructor calls inflateEnd only on an initialised stream.
    ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ready_) inflateEnd(&zs_);
  }

  ReadResult Read(char* buf, size_t len) override {
    if (!err_.ok()) return {0, err_};
    if (!ready_) return {0, err_ = errors::New("gzip: cannot start the decompressor")};
    if (len == 0) return {};
    // avail_out is a uInt, which may be narrower than size_t, so one call delivers at most 1 GiB
    // and the caller reads again for the rest.
    const uInt want = static_cast<uInt>(std::min<size_t>(len, size_t{1} << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = want;
    // Inflate until some output is there or the stream ends or fails.
    while (zs_.avail_out == want) {
      if (pos_ == input_.size()) {
        if (input_eof_) {
          // Input that ends inside a member is a cut stream; input that ends between members is a
          // normal end.
          err_ = member_open_ ? base::UnexpectedEof() : base::Eof();
          break;
        }
        if (base::Error e = Fill(); !e.ok()) {
          err_ = e;
          break;
        }
        continue;
      }
      if (!member_open_) {
        // Another member follows a complete one.
        inflateReset(&zs_);
        member_open_ = true;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(input_.data() + pos_);
      zs_.avail_in = static_cast<uInt>(input_.size() - pos_);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      // inflate can stop at a member's end with input left over. With 100 bytes in input_ and
      // avail_in at 30, pos_ becomes 70, where the next member starts.
      pos_ = input_.size() - zs_.avail_in;
      if (rc == Z_STREAM_END) {
        member_open_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err_ = errors::New(zs_.total_out == 0 ? "gzip: invalid header" : "flate: corrupt input");
        break;
      }
    }
    size_t n = want - zs_.avail_out;
    // Data read before an error or the end is delivered first; the error comes next time.
    if (n > 0) return {n, base::Error()};
    return {0, err_};
  }

  base::Error Close() override { return body_->Close(); }

 private:
  // Replaces the consumed input by the next piece of the wrapped body.
  base::Error Fill() {
    if (!pending_err_.ok()) return pending_err_;
    input_.resize(kInputBuffer);
    pos_ = 0;
    ReadResult r = body_->Read(input_.data(), input_.size());
    // Shrinks to the bytes that arrived, because Read takes input_.size() as the end of valid
    // data.
    input_.resize(r.n);
    if (r.err.ok()) return base::Error();
    if (errors::Is(r.err, base::Eof())) {
      input_eof_ = true;
      return base::Error();
    }
    if (r.n == 0) return r.err;
    pending_err_ = r.err;  // reported once the bytes that came with it are used
    return base::Error();
  }

  BodyPtr body_;
  z_stream zs_;
  bool ready_ = false;
  std::string input_;
  size_t pos_ = 0;
  bool input_eof_ = false;
  bool member_open_ = true;
  base::Error pending_err_;
  base::Error err_;
};

}  // namespace

base::Result<BodyPtr> NewGzipBody(BodyPtr body) {
  std::string head;
  head.resize(kHeaderSize);
  size_t got = 0;
  while (got < kHeaderSize) {
    ReadResult r = body->Read(head.data() + got, kHeaderSize - got);
    got += r.n;
    if (!r.err.ok()) {
      if (got >= kHeaderSize) break;
      if (errors::Is(r.err, base::Eof())) {
        return got == 0 ? base::Eof() : base::UnexpectedEof();
      }
      return r.err;
    }
  }
  head.resize(got);
  if (static_cast<unsigned char>(head[0]) != 0x1f || static_cast<unsigned char>(head[1]) != 0x8b ||
      head[2] != 8) {
    return errors::New("gzip: invalid header");
  }
  return BodyPtr(std::make_unique<GzipBody>(std::move(body), std::move(head)));
}

}  // namespace tarnix::prometheus::resource
