// CapturedBytes: the bytes captured from one body, kept in a list of chunks so that what was
// captured is never moved or copied while more arrives. A plain value type, not synchronised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::backend::harcapture {

class CapturedBytes {
 public:
  // `first_chunk`: the capacity of the first chunk (the announced body length, bounded).
  explicit CapturedBytes(size_t first_chunk = 0) : next_chunk_(first_chunk) {}

  void Append(const char* data, size_t n);
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string>& chunks() const { return chunks_; }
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

 private:
  std::vector<std::string> chunks_;
  size_t size_ = 0;
  size_t next_chunk_;
};

}  // namespace tarnix::backend::harcapture
