/*
 * Builds FlatBuffers messages from the end of a buffer towards its front, and reads them back with
 * bounds checks. On the writing side, strings, vectors and child tables are finished first, then
 * StartTable, the field adders and EndTable produce the parent, and Finish writes the root offset.
 * One field list and one start mark serve the open table, so tables cannot be nested while open.
 * On the reading side, Root and TableAt validate a table before handing it out, and the field
 * accessors rely on that.
 */
#include "data/flatbuf.h"

#include <algorithm>

namespace tarnix::data::flatbuf {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Validates the table at pos (its vtable and inline size lie inside the buffer).
bool ValidTable(const uint8_t* buf, size_t size, size_t pos) {
  if (pos + 4 > size || pos % 4 != 0) return false;
  int32_t so;
  std::memcpy(&so, buf + pos, 4);
  // The vtable position is the table position minus a signed distance, so it is computed in 64
  // bits and tested for being negative.
  int64_t vt = static_cast<int64_t>(pos) - so;
  if (vt < 0 || static_cast<size_t>(vt) + 4 > size) return false;
  uint16_t vt_size = ReadU16(buf + vt);
  uint16_t obj_size = ReadU16(buf + vt + 2);
  if (vt_size < 4 || vt_size % 2 != 0 || static_cast<size_t>(vt) + vt_size > size) return false;
  if (obj_size < 4 || pos + obj_size > size) return false;
  // Each entry must start inside the table's inline data; 0, meaning absent, passes too.
  for (size_t i = 4; i < vt_size; i += 2) {
    if (ReadU16(buf + vt + i) >= obj_size) return false;
  }
  return true;
}

}  // namespace

// ---- Builder ---------------------------------------------------------------------------------

Builder::Builder(size_t initial) : buf_(initial), head_(initial) {}

// Moves the written bytes to the tail of the larger buffer, so offsets counted from the end stay
// valid. With 1000 of 1024 bytes used, a request for 100 grows it to 2048 and puts head_ at 1048.
void Builder::Reserve(size_t n) {
  if (head_ >= n) return;
  size_t used = Size();
  size_t new_size = std::max(buf_.size() * 2, used + n + 64);
  std::vector<uint8_t> nb(new_size);
  std::memcpy(nb.data() + new_size - used, buf_.data() + head_, used);
  buf_.swap(nb);
  head_ = new_size - used;
}

void Builder::Push(const void* p, size_t n) {
  Reserve(n);
  head_ -= n;
  if (n) std::memcpy(buf_.data() + head_, p, n);
}

void Builder::Pad(size_t n) {
  Reserve(n);
  head_ -= n;
  std::memset(buf_.data() + head_, 0, n);
}

void Builder::PreAlign(size_t len, size_t align) {
  if (align > min_align_) min_align_ = align;
  // This is -(Size() + len) modulo align, which must be a power of two. Size 5 and len 4 with
  // align 4 give 3 bytes, so the size is 12 once len bytes follow.
  size_t pad = (~(Size() + len) + 1) & (align - 1);
  Pad(pad);
}

uint32_t Builder::ReferTo(Offset off) {
  Align(4);
  // The distance runs from the offset's own start, which will be at Size() + 4 once pushed: size
  // 20 and target 12 give 12.
  return static_cast<uint32_t>(Size() - off + 4);
}

Offset Builder::CreateString(std::string_view s) {
  // Padding goes in before the content because later writes land at lower addresses; the length
  // prefix then falls on a 4-byte boundary.
  PreAlign(s.size() + 1, 4);
  Pad(1);
  Push(s.data(), s.size());
  uint32_t len = static_cast<uint32_t>(s.size());
  Push(&len, 4);
  return static_cast<Offset>(Size());
}

Offset Builder::CreateOffsetVector(const std::vector<Offset>& elems) {
  PreAlign(elems.size() * 4, 4);
  // Pushing from last to first leaves the elements in ascending order in memory.
  for (size_t i = elems.size(); i-- > 0;) {
    uint32_t rel = ReferTo(elems[i]);
    Push(&rel, 4);
  }
  uint32_t len = static_cast<uint32_t>(elems.size());
  Push(&len, 4);
  return static_cast<Offset>(Size());
}

Offset Builder::CreateStructVector(const void* data, size_t n, size_t size, size_t align) {
  PreAlign(n * size, 4);
  // The first call aligns the count, this one the elements. At size 4, one 16-byte struct with
  // align 8 gets 4 bytes of padding and starts at 24.
  PreAlign(n * size, align);
  Push(data, n * size);
  uint32_t len = static_cast<uint32_t>(n);
  Push(&len, 4);
  return static_cast<Offset>(Size());
}

void Builder::StartTable() {
  fields_.clear();
  table_start_ = Size();
}

void Builder::AddOffset(int field, Offset off) {
  uint32_t rel = ReferTo(off);
  Push(&rel, 4);
  fields_.push_back({field, Size()});
}

Offset Builder::EndTable() {
  Align(4);
  int32_t zero = 0;
  Push(&zero, 4);
  size_t table_off = Size();
  int max_id = -1;
  for (const auto& f : fields_) max_id = std::max(max_id, f.id);
  std::vector<uint16_t> vt(static_cast<size_t>(max_id + 1), 0);
  // Entries are distances from the table start, and ids not added keep 0. One int32 as field 0 in
  // an empty builder gives table_off 8 and entry 4.
  for (const auto& f : fields_) vt[f.id] = static_cast<uint16_t>(table_off - f.off);
  for (size_t i = vt.size(); i-- > 0;) Push(&vt[i], 2);
  uint16_t obj_size = static_cast<uint16_t>(table_off - table_start_);
  uint16_t vt_size = static_cast<uint16_t>(4 + 2 * vt.size());
  Push(&obj_size, 2);
  Push(&vt_size, 2);
  // The vtable was pushed after the table and so lies before it; this distance replaces the zero
  // placeholder.
  int32_t so = static_cast<int32_t>(Size() - table_off);
  std::memcpy(buf_.data() + buf_.size() - table_off, &so, 4);
  fields_.clear();
  return static_cast<Offset>(table_off);
}

void Builder::Finish(Offset root) {
  // Makes the total size a multiple of the largest alignment used, so positions aligned from the
  // end are also aligned from the start.
  PreAlign(4, min_align_);
  uint32_t rel = ReferTo(root);
  Push(&rel, 4);
}

// ---- reader ----------------------------------------------------------------------------------

Table Root(const uint8_t* buf, size_t size) {
  if (size < 8) return Table();
  size_t pos = ReadU32(buf);
  if (!ValidTable(buf, size, pos)) return Table();
  return Table(buf, size, pos);
}

size_t Table::FieldPos(int field) const {
  if (!buf_) return 0;
  int32_t so;
  std::memcpy(&so, buf_ + pos_, 4);
  size_t vt = static_cast<size_t>(static_cast<int64_t>(pos_) - so);
  uint16_t vt_size = ReadU16(buf_ + vt);
  size_t at = 4 + 2 * static_cast<size_t>(field);
  // A vtable too short for the field means absent: field 2 needs bytes 8 and 9.
  if (at + 2 > vt_size) return 0;
  uint16_t off = ReadU16(buf_ + vt + at);
  return off == 0 ? 0 : pos_ + off;
}

bool Table::Deref(size_t p, size_t* out) const {
  if (p + 4 > size_) return false;
  size_t t = p + ReadU32(buf_ + p);
  if (t >= size_) return false;
  *out = t;
  return true;
}

bool Table::TableAt(size_t p, Table* out) const {
  size_t t;
  if (!Deref(p, &t) || !ValidTable(buf_, size_, t)) return false;
  *out = Table(buf_, size_, t);
  return true;
}

bool Table::StringAt(size_t p, std::string_view* out) const {
  size_t s;
  if (!Deref(p, &s) || s + 4 > size_) return false;
  size_t len = ReadU32(buf_ + s);
  // Comparing with the remaining bytes avoids a sum that could wrap. The resulting view points
  // into the buffer.
  if (len > size_ - s - 4) return false;
  *out = std::string_view(reinterpret_cast<const char*>(buf_ + s + 4), len);
  return true;
}

bool Table::SubTable(int field, Table* out) const {
  size_t p = FieldPos(field);
  if (p == 0) {
    *out = Table();
    return true;
  }
  return TableAt(p, out);
}

bool Table::String(int field, std::string_view* out) const {
  size_t p = FieldPos(field);
  if (p == 0) {
    *out = {};
    return true;
  }
  return StringAt(p, out);
}

bool Table::VectorOf(int field, size_t elem_size, size_t* count, size_t* first) const {
  size_t p = FieldPos(field);
  *count = 0;
  *first = 0;
  if (p == 0) return true;
  size_t v;
  if (!Deref(p, &v) || v + 4 > size_) return false;
  size_t n = ReadU32(buf_ + v);
  // Dividing the remaining space avoids overflow in n * elem_size; elem_size must not be 0.
  if (n > (size_ - v - 4) / elem_size) return false;
  *count = n;
  *first = v + 4;
  return true;
}

}  // namespace tarnix::data::flatbuf
