/*
 * Stores a body in separately allocated chunks that are filled once and never grow. Append fills
 * the open chunk, opens the next one when it is full, and from kCompressFrom on submits the full
 * ones. Original turns either form back into the captured bytes for the readers.
 */
#include "backend/harcapture/captured_bytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "backend/harcapture/chunk_compressor.h"

namespace tarnix::backend::harcapture {

void CapturedBytes::Append(const char* data, size_t n) {
  size_ += n;
  while (n > 0) {
    if (open_ == nullptr) {
      size_t cap;
      if (chunks_.empty()) {
        cap = next_chunk_ == 0 ? kFirstChunkBytes : std::min(next_chunk_, kMaxFirstChunkBytes);
      } else {
        // Later chunks double up to 1 MiB: 16 KiB is followed by 32 and 64 KiB, a first chunk of
        // 100 bytes by 16 KiB, and one of 4 MiB by 1 MiB.
        cap = std::clamp(next_chunk_ * 2, kFirstChunkBytes, kChunkBytes);
      }
      next_chunk_ = cap;
      chunks_.push_back(std::make_unique<Chunk>());
      open_ = chunks_.back().get();
      open_->data.reserve(cap);
      open_capacity_ = open_->data.capacity();
    }
    size_t take = std::min(n, open_capacity_ - open_->data.size());
    open_->data.append(data, take);
    open_->raw_size = open_->data.size();
    data += take;
    n -= take;
    if (open_->data.size() == open_capacity_) open_ = nullptr;
    if (compressor_ != nullptr && size_ >= kCompressFrom) {
      // Every full chunk not handed over yet; a full chunk is never touched here again.
      size_t full = open_ != nullptr ? chunks_.size() - 1 : chunks_.size();
      for (; submitted_ < full; ++submitted_) compressor_->Submit(chunks_[submitted_].get());
    }
  }
}

// The view points into the chunk or into buf, which the next compressed chunk overwrites, so it
// must be used before the next call.
std::string_view CapturedBytes::Original(const Chunk& c, std::string& buf) {
  if (!c.compressed) return c.data;
  buf.resize(c.raw_size);
  uLongf len = static_cast<uLongf>(c.raw_size);
  int rc =
      uncompress(reinterpret_cast<Bytef*>(buf.data()), &len,
                 reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uLong>(c.data.size()));
  // The chunk was compressed here from exactly raw_size bytes.
  if (rc != Z_OK || len != c.raw_size) std::abort();
  return buf;
}

std::string CapturedBytes::ToString() const {
  std::string out;
  out.reserve(size_);
  ForEachChunk([&](std::string_view s) { out.append(s); });
  return out;
}

void CapturedBytes::Release() {
  // Swapping with an empty vector frees the list's own storage too, which clear() would keep.
  std::vector<std::unique_ptr<Chunk>>().swap(chunks_);
  open_ = nullptr;
}

}  // namespace tarnix::backend::harcapture
