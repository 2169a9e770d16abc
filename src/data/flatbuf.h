// A minimal FlatBuffers builder and reader for the Arrow IPC metadata (schema, record batch
// and footer messages). The builder writes back to front as the FlatBuffers format requires
// (children before parents); the reader checks every offset against the buffer bounds and
// reports malformed input as an error. Not thread-safe; one builder per message.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::data::flatbuf {

// Offset of a finished object, counted from the end of the buffer.
using Offset = uint32_t;

class Builder {
 public:
  explicit Builder(size_t initial = 1024);

  Offset CreateString(std::string_view s);
  // A vector of offsets (tables or strings), in the given order.
  Offset CreateOffsetVector(const std::vector<Offset>& elems);
  // A vector of structs given as raw bytes: n elements of `size` bytes with `align`.
  Offset CreateStructVector(const void* data, size_t n, size_t size, size_t align);

  void StartTable();
  template <class T>
  void AddScalar(int field, T v) {
    Align(sizeof(T));
    Push(&v, sizeof(T));
    fields_.push_back({field, Size()});
  }
  void AddOffset(int field, Offset off);
  Offset EndTable();

  // Writes the root offset; the finished buffer is Data()/Size().
  void Finish(Offset root);
  const uint8_t* Data() const { return buf_.data() + head_; }
  size_t Size() const { return buf_.size() - head_; }

 private:
  struct FieldLoc {
    int id;
    size_t off;
  };
  void Reserve(size_t n);
  void Push(const void* p, size_t n);
  void Pad(size_t n);
  void Align(size_t n) { PreAlign(0, n); }
  void PreAlign(size_t len, size_t align);
  uint32_t ReferTo(Offset off);

  std::vector<uint8_t> buf_;
  size_t head_;
  size_t min_align_ = 1;
  size_t table_start_ = 0;
  std::vector<FieldLoc> fields_;
};

// A read-only view of one table inside a checked buffer.
class Table {
 public:
  Table() = default;
  Table(const uint8_t* buf, size_t size, size_t pos) : buf_(buf), size_(size), pos_(pos) {}

  bool valid() const { return buf_ != nullptr; }
  // Whether the field is present.
  bool Has(int field) const { return FieldPos(field) != 0; }
  // Scalar field or its default; false when the field lies outside the buffer.
  template <class T>
  bool Scalar(int field, T def, T* out) const {
    size_t p = FieldPos(field);
    if (p == 0) {
      *out = def;
      return true;
    }
    if (p + sizeof(T) > size_) return false;
    std::memcpy(out, buf_ + p, sizeof(T));
    return true;
  }
  // The table / string / vector a field refers to; false when malformed, and for an absent
  // field an invalid Table / empty string / zero-length vector with true.
  bool SubTable(int field, Table* out) const;
  bool String(int field, std::string_view* out) const;
  // A vector: element count and the position of the first element.
  bool VectorOf(int field, size_t elem_size, size_t* count, size_t* first) const;
  // The table at an offset stored at absolute position p (vector of tables).
  bool TableAt(size_t p, Table* out) const;
  bool StringAt(size_t p, std::string_view* out) const;

  const uint8_t* buf() const { return buf_; }
  size_t size() const { return size_; }

 private:
  // Absolute position of the field's value, 0 when absent or malformed.
  size_t FieldPos(int field) const;
  bool Deref(size_t p, size_t* out) const;

  const uint8_t* buf_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

// The root table of a buffer; an invalid Table when the buffer is malformed.
Table Root(const uint8_t* buf, size_t size);

}  // namespace tarnix::data::flatbuf
