/*
 * Copies a response body into its entry while passing the reads through. Read and ReadOn feed
 * Keep, and End hands the entry to the buffer. The null entry_ that End leaves makes later reads
 * plain pass-through and prevents a second completion.
 */
#include "backend/harcapture/capture_body.h"

#include <algorithm>

#include "base/net_error.h"

namespace tarnix::backend::harcapture {

CaptureBody::CaptureBody(httpclient::BodyPtr inner, EntryPtr entry, BufferSharedPtr buffer,
                         std::chrono::steady_clock::time_point start)
    : inner_(std::move(inner)),
      entry_(std::move(entry)),
      buffer_(std::move(buffer)),
      start_(start),
      limit_(buffer_->max_body_bytes()) {}

CaptureBody::~CaptureBody() {
  if (entry_) End(false);
}

void CaptureBody::Keep(const char* data, size_t n) {
  // seen_ counts on past the limit and for withheld bodies, because End derives length and cut
  // from it. With limit 10, 8 seen and 5 new bytes, 2 are kept and End records length 10, cut.
  int64_t room = std::max<int64_t>(0, limit_ - seen_);
  seen_ += static_cast<int64_t>(n);
  if (entry_->response_body.withheld || room == 0) return;
  size_t keep = std::min<size_t>(n, static_cast<size_t>(room));
  entry_->response_body.bytes.Append(data, keep);
  entry_->response_body.scanner.Feed(std::string_view(data, keep));
}

void CaptureBody::End(bool failed) {
  RecordedBody& b = entry_->response_body;
  b.length = std::min(seen_, limit_);
  b.cut = failed || seen_ > limit_;
  entry_->time =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start_);
  buffer_->Complete(std::move(entry_));
  entry_ = nullptr;
}

httpclient::ReadResult CaptureBody::Read(char* buf, size_t len) {
  httpclient::ReadResult r = inner_->Read(buf, len);
  if (entry_) {
    if (r.n > 0) Keep(buf, r.n);
    if (!r.err.ok()) End(!errors::Is(r.err, base::Eof()));
  }
  return r;
}

void CaptureBody::ReadOn() {
  char buf[16 * 1024];
  int empty_reads = 0;
  // At exactly the limit one more read is needed, to tell a body that ends there from a longer,
  // cut one.
  while (entry_ && seen_ <= limit_) {
    httpclient::ReadResult r = inner_->Read(buf, sizeof buf);
    if (r.n > 0) Keep(buf, r.n);
    // A body that keeps returning nothing without ending is not waited for.
    if (r.n == 0 && r.err.ok() && ++empty_reads > 64) break;
    if (!r.err.ok()) {
      End(!errors::Is(r.err, base::Eof()));
      return;
    }
  }
  // Reached once the limit is passed, where End sees the cut itself, or after the 65th empty read,
  // which is marked as failed.
  if (entry_) End(seen_ <= limit_);
}

base::Error CaptureBody::Close() {
  if (entry_) ReadOn();
  return inner_->Close();
}

}  // namespace tarnix::backend::harcapture
