#include "backend/harcapture/captured_bytes.h"

#include <algorithm>

namespace tarnix::backend::harcapture {

void CapturedBytes::Append(const char* data, size_t n) {
  size_ += n;
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      size_t cap = chunks_.empty() ? next_chunk_ : next_chunk_ * 2;
      if (chunks_.empty()) {
        cap = cap == 0 ? kFirstChunkBytes : std::min(cap, kMaxFirstChunkBytes);
      } else {
        cap = std::clamp(cap, kFirstChunkBytes, kChunkBytes);
      }
      next_chunk_ = cap;
      chunks_.emplace_back();
      chunks_.back().reserve(cap);
    }
    std::string& last = chunks_.back();
    size_t take = std::min(n, last.capacity() - last.size());
    last.append(data, take);
    data += take;
    n -= take;
  }
}

std::string CapturedBytes::ToString() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& c : chunks_) out += c;
  return out;
}

void CapturedBytes::Release() { std::vector<std::string>().swap(chunks_); }

}  // namespace tarnix::backend::harcapture
