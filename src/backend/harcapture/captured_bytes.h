// CapturedBytes: the bytes captured from one body, kept in a list of chunks so that what was
// captured is never moved or copied while more arrives. Once a body passes kCompressFrom bytes,
// each full chunk is handed to a ChunkCompressor, which replaces it by its deflate form; the
// readers (ForEachChunk, ToString) give back the original bytes either way.
//
// Thread-safety: one writer appends; the compressor touches only full chunks, each under its own
// chunk's ownership until Drain returns. Readers must run after the compressor was drained.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::backend::harcapture {

class ChunkCompressor;

// One chunk: its bytes, raw or in deflate form.
struct Chunk {
  std::string data;
  size_t raw_size = 0;  // the length of the original bytes
  bool compressed = false;
};

class CapturedBytes {
 public:
  // `first_chunk`: the capacity of the first chunk (the announced body length, bounded);
  // `compressor`: where full chunks of a large body go (none: they stay raw).
  explicit CapturedBytes(size_t first_chunk = 0, ChunkCompressor* compressor = nullptr)
      : next_chunk_(first_chunk), compressor_(compressor) {}

  void Append(const char* data, size_t n);
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(std::string_view) with the original bytes of each chunk in order.
  template <class F>
  void ForEachChunk(F&& f) const {
    std::string buf;
    for (const auto& c : chunks_) f(Original(*c, buf));
  }
  // The same, freeing each chunk once f has seen it.
  template <class F>
  void ConsumeChunks(F&& f) {
    std::string buf;
    for (auto& c : chunks_) {
      f(Original(*c, buf));
      c.reset();
    }
    chunks_.clear();
    open_ = nullptr;
  }
  // The bytes as one text.
  std::string ToString() const;
  // Frees the chunk storage (size() stays as it was).
  void Release();

  // The largest chunk made after the first one.
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  // The first chunk when no length was announced.
  static constexpr size_t kFirstChunkBytes = size_t{16} << 10;
  // The bound of a first chunk sized by an announced length.
  static constexpr size_t kMaxFirstChunkBytes = (size_t{4} << 20) + 1;
  // Bodies from this size on are held compressed.
  static constexpr size_t kCompressFrom = size_t{4} << 20;

 private:
  // The original bytes of `c`, inflated into `buf` when needed.
  static std::string_view Original(const Chunk& c, std::string& buf);

  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
  size_t next_chunk_;
  ChunkCompressor* compressor_;
  Chunk* open_ = nullptr;  // the chunk being filled (never one handed to the compressor)
  size_t open_capacity_ = 0;
  size_t submitted_ = 0;  // chunks handed to the compressor
};

}  // namespace tarnix::backend::harcapture
