// CaptureBody: a response body that hands every byte of the body it wraps to its reader
// unchanged, keeps a copy of the first bytes (up to the body limit) in the exchange's entry,
// and completes the entry into the buffer when the body ends: at the end of the body, at a read
// error (cut), or when it is closed or destroyed (the unread rest is first read on, up to the
// limit, so that the entry holds what the body held). Not thread-safe: one reader at a time,
// like every body.
#pragma once

#include <chrono>
#include <cstdint>

#include "backend/harcapture/buffer.h"
#include "httpclient/body.h"

namespace tarnix::backend::harcapture {

class CaptureBody : public httpclient::Body {
 public:
  CaptureBody(httpclient::BodyPtr inner, EntryPtr entry, BufferSharedPtr buffer,
              std::chrono::steady_clock::time_point start);
  ~CaptureBody() override;

  httpclient::ReadResult Read(char* buf, size_t len) override;
  base::Error Close() override;

 private:
  void Keep(const char* data, size_t n);
  // Completes the entry; `failed`: the body ended with a read error.
  void End(bool failed);
  // Reads the rest of the body into the entry, up to the limit.
  void ReadOn();

  httpclient::BodyPtr inner_;
  EntryPtr entry_;  // null once completed
  BufferSharedPtr buffer_;
  std::chrono::steady_clock::time_point start_;
  int64_t limit_;
  int64_t seen_ = 0;
};

}  // namespace tarnix::backend::harcapture
