/*
 * Converts frames to and from a JSON document with a "schema" part and a column-wise "data" part.
 * Writing streams text through ChunkWriter; while the values go out, NaN, infinities and
 * sub-millisecond remainders are collected per column, then appended as the "entities" and "nanos"
 * side lists. Reading parses the whole text first, builds the columns from the schema, fills them
 * from the values and only then patches in the side lists. Public writers go through
 * AppendFrameJSON, which checks the column lengths before data is written and cuts the output back
 * on failure.
 */
#include "data/frame_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/format.h"
#include "data/json_read.h"
#include "data/json_text.h"

namespace tarnix::data {

namespace {

using base::Error;
using OJSON = nlohmann::ordered_json;

// Buffered writer: values are formatted into a local chunk, appended to the output in bulk.
class ChunkWriter {
 public:
  // `p_` points into the object's own buffer, and the bytes between `buf_` and `p_` have not
  // reached `*out_` until Flush runs.
  explicit ChunkWriter(std::string* out) : out_(out), p_(buf_) {}
  ~ChunkWriter() { Flush(); }

  // Makes room for n bytes at Ptr().
  char* Room(size_t n) {
    // n must not exceed the chunk size: after a flush the whole 32768 bytes are free, but nothing
    // larger can be provided.
    if (static_cast<size_t>(buf_ + sizeof buf_ - p_) < n) Flush();
    return p_;
  }
  void Advance(char* end) { p_ = end; }
  // Drops the last byte written, which is still in the chunk (right after Advance).
  void Unput() { p_--; }
  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Put(std::string_view s) {
    // Long texts skip the copy into the chunk. The flush has to come first, or the text would land
    // ahead of bytes written earlier.
    if (s.size() > 256) {
      Flush();
      out_->append(s);
      return;
    }
    char* p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }
  // Direct access to the output for long texts.
  std::string& Direct() {
    // Flushing first keeps the order right. The caller should finish with the reference before
    // using the writer again, since later bytes stay in the chunk until the next flush.
    Flush();
    return *out_;
  }
  void Flush() {
    out_->append(buf_, p_ - buf_);
    p_ = buf_;
  }

 private:
  std::string* out_;
  char buf_[1 << 15];
  char* p_;
};

// The fast path covers only printable ASCII without quotes, backslashes, <, > or &. Everything
// else, including any byte from 0x80 up, is left to AppendString, which writes directly to the
// output.
void PutString(ChunkWriter& w, std::string_view s) {
  // Short texts without characters to escape go straight into the chunk.
  if (s.size() <= 64) {
    bool plain = true;
    for (unsigned char c : s) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) {
      // The two extra bytes are for the quotes.
      char* p = w.Room(s.size() + 2);
      *p++ = '"';
      std::memcpy(p, s.data(), s.size());
      p += s.size();
      *p++ = '"';
      w.Advance(p);
      return;
    }
  }
  jsontext::AppendString(w.Direct(), s);
}

// Row numbers of the float elements that JSON numbers cannot express, for one column. These rows
// read "null" among the values, and the lists are what tells them apart from real nulls.
struct Entities {
  std::vector<size_t> nan, inf, neg_inf;
  bool any() const { return !nan.empty() || !inf.empty() || !neg_inf.empty(); }
};

// Floor division of nanoseconds into milliseconds and the remainder.
inline void SplitNanos(int64_t ns, int64_t* ms, int64_t* rem) {
  int64_t q = ns / 1000000;
  int64_t r = ns % 1000000;
  // C++ division truncates toward zero, so a negative remainder is moved up by one millisecond.
  // For -1 ns, q = 0 and r = -1 become -1 ms and 999999 ns, which keeps the remainder within 0 to
  // 999999.
  if (r < 0) {
    q--;
    r += 1000000;
  }
  *ms = q;
  *rem = r;
}

// Buffer bound for one element's text, without the comma. WriteScalarColumn and EstimateJSONSize
// both size their buffers by it, so an element type with longer text needs a larger value here.
constexpr size_t kMaxScalarText = 48;

// Writes a fixed-size element (everything but text and JSON) at p; returns the end.
template <class T>
inline char* WriteScalar(char* p, const T& v, size_t row, Entities* ent,
                         std::vector<int64_t>* nanos, size_t rows) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (std::isfinite(v)) {
      return jsontext::WriteFloat(p, v, std::is_same_v<T, float> ? 32 : 64,
                                  jsontext::FloatStyle::kFrameData);
    }
    if (std::isnan(v)) {
      ent->nan.push_back(row);
    } else if (v > 0) {
      ent->inf.push_back(row);
    } else {
      ent->neg_inf.push_back(row);
    }
    std::memcpy(p, "null", 4);
    return p + 4;
  } else if constexpr (std::is_same_v<T, Time>) {
    int64_t ms, rem;
    SplitNanos(base::UnixNanos(v), &ms, &rem);
    if (rem != 0) {
      // The vector grows to the full row count at the first non-zero remainder; an empty vector
      // thus means that the column needs no "nanos" entry.
      if (nanos->empty()) nanos->resize(rows, 0);
      (*nanos)[row] = rem;
    }
    return jsontext::WriteInt(p, ms);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return jsontext::WriteUint(p, static_cast<uint16_t>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return jsontext::WriteInt(p, v);
  } else {
    return jsontext::WriteUint(p, v);
  }
}

template <class T>
void WriteObject(ChunkWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    PutString(w, v);
  } else {
    // Raw bytes are copied into the document verbatim, so they are parsed first. Empty or
    // malformed text becomes null, as it would otherwise break the whole document.
    if (v.bytes.empty() || !OJSON::accept(v.bytes)) {
      w.Put("null");
    } else {
      w.Put(v.bytes);
    }
  }
}

// Rows written per capacity check: a block of elements never exceeds the chunk.
constexpr size_t kBlockRows = 256;
// A full block needs at most 256 * 49 = 12544 bytes, comma included, which a flushed chunk of
// 32768 can hold.
static_assert(kBlockRows * (kMaxScalarText + 1) <= (1 << 15));

// Milliseconds of time elements, exactly 13 digits for the years 2001 to 2286. The first five
// digits change once in 10^8 ms (28 hours), so their text is kept from the element before.
class MillisWriter {
 public:
  // Example: 1700000012345 splits into the high part 17000, whose text is reused while it stays
  // the same, and the low part 12345, written as 00012345. Values outside the 13-digit range take
  // the general integer path.
  char* Write(char* p, int64_t ms) {
    if (ms >= 1000000000000 && ms < 10000000000000) [[likely]] {
      uint64_t u = static_cast<uint64_t>(ms);
      uint32_t high = static_cast<uint32_t>(u / 100000000);
      if (high != high_) [[unlikely]] {
        high_ = high;
        // The last five of the eight digits (three bytes beyond are overwritten by the rest).
        high_text_ = jsontext::detail::Digits8(high) >> 24;
      }
      // Copies eight bytes although only five are digits, so it must come before the write at p +
      // 5, which replaces the other three.
      std::memcpy(p, &high_text_, 8);
      jsontext::detail::Write8(p + 5, static_cast<uint32_t>(u % 100000000));
      return p + 13;
    }
    return jsontext::WriteInt(p, ms);
  }

 private:
  uint32_t high_ = 0;  // no high part in range is 0
  uint64_t high_text_ = 0;
};

// A time element; a sub-millisecond remainder is kept in *nanos (made on first need).
inline char* WriteTime(char* p, Time t, size_t row, std::vector<int64_t>* nanos, size_t rows,
                       MillisWriter& millis) {
  int64_t ns = base::UnixNanos(t);
  int64_t ms, rem;
  // Non-negative times need no floor correction, so a plain unsigned division does; only times
  // before 1970 go through SplitNanos.
  if (ns >= 0) {
    ms = static_cast<int64_t>(static_cast<uint64_t>(ns) / 1000000);
    rem = ns - ms * 1000000;
  } else {
    SplitNanos(ns, &ms, &rem);
  }
  if (rem != 0) [[unlikely]] {
    if (nanos->empty()) nanos->resize(rows, 0);
    (*nanos)[row] = rem;
  }
  return millis.Write(p, ms);
}

// A float element; NaN and infinities are written as null and listed in *ent.
template <class T>
inline char* WriteFloatElement(char* p, T v, size_t row, Entities* ent) {
  if (std::isfinite(v)) [[likely]] {
    return jsontext::WriteFloat(p, v, std::is_same_v<T, float> ? 32 : 64,
                                jsontext::FloatStyle::kFrameData);
  }
  if (std::isnan(v)) {
    ent->nan.push_back(row);
  } else if (v > 0) {
    ent->inf.push_back(row);
  } else {
    ent->neg_inf.push_back(row);
  }
  std::memcpy(p, "null", 4);
  return p + 4;
}

// The elements of a fixed-size column, each followed by a comma (the caller drops the last),
// in blocks of rows that fit the chunk. kNullable selects the validity check.
template <class T, bool kNullable>
void WriteScalarColumn(ChunkWriter& w, const T* values, const uint8_t* valid, size_t rows,
                       Entities* ent, std::vector<int64_t>* nanos) {
  // Lives for one column, so the cached high digits carry over from block to block.
  MillisWriter millis;
  for (size_t i = 0; i < rows;) {
    size_t end = std::min(rows, i + kBlockRows);
    // One capacity check covers the whole block. Until Advance, the position is held only in the
    // local `p`, so nothing else may write through `w` inside the inner loop. With 600 rows the
    // blocks are 256, 256 and 88.
    char* p = w.Room((end - i) * (kMaxScalarText + 1));
    for (; i < end; i++) {
      // Null rows are not added to `ent` or `nanos`, so a reader sees them as null and not as NaN.
      if (kNullable && !valid[i]) {
        std::memcpy(p, "null,", 5);
        p += 5;
        continue;
      }
      if constexpr (std::is_same_v<T, Time>) {
        p = WriteTime(p, values[i], i, nanos, rows, millis);
      } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        p = WriteFloatElement<T>(p, values[i], i, ent);
      } else {
        p = WriteScalar<T>(p, values[i], i, ent, nanos, rows);
      }
      *p++ = ',';
    }
    w.Advance(p);
  }
}

// Needs a vector with at least `rows` elements, which AppendFrameJSON establishes through RowLen.
// The static casts depend on the field type matching the concrete vector class.
void WriteValues(ChunkWriter& w, const Field& f, size_t rows, Entities* ent,
                 std::vector<int64_t>* nanos) {
  FieldType t = f.Type();
  w.Put('[');
  VisitElementType(t, [&](auto zero) {
    using T = decltype(zero);
    constexpr bool kObject = std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>;
    // Stays null for a plain column, where every element is present; for a nullable one it holds a
    // flag per row, zero meaning null.
    const uint8_t* valid = nullptr;
    const internal::Store<T>* values;
    if (Nullable(t)) {
      const auto& v = static_cast<const NullableVector<T>&>(*f.vector());
      valid = v.Validity().data();
      values = &v.Values();
    } else {
      values = &static_cast<const PlainVector<T>&>(*f.vector()).Storage();
    }
    if constexpr (kObject) {
      for (size_t i = 0; i < rows; i++) {
        if (i) w.Put(',');
        if (valid && !valid[i]) {
          w.Put("null");
        } else {
          WriteObject<T>(w, (*values)[i]);
        }
      }
    } else {
      // Leaves only the lambda, so the closing bracket is still written. Without this exit, Unput
      // would remove the opening bracket instead of a comma.
      if (rows == 0) return;
      if (valid) {
        WriteScalarColumn<T, true>(w, values->data(), valid, rows, ent, nanos);
      } else {
        WriteScalarColumn<T, false>(w, values->data(), nullptr, rows, ent, nanos);
      }
      // Works because the column loop ended with Advance and no flush has happened since, so the
      // comma is still in the chunk.
      w.Unput();  // the last comma
    }
  });
  w.Put(']');
}

void PutIndexList(ChunkWriter& w, const std::vector<size_t>& v) {
  w.Put('[');
  for (size_t i = 0; i < v.size(); i++) {
    if (i) w.Put(',');
    // 24 bytes are enough for any 64-bit index, which has at most 20 digits.
    char* p = w.Room(24);
    w.Advance(std::to_chars(p, p + 24, v[i]).ptr);
  }
  w.Put(']');
}

// May fail after part of the schema has been written; AppendFrameJSON removes the partial text.
// Empty names and refIds are left out rather than written as empty strings.
Error WriteSchema(ChunkWriter& w, const Frame& frame) {
  w.Put("{");
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) w.Put(',');
    first = false;
    PutString(w, k);
    w.Put(':');
  };
  if (!frame.name.empty()) {
    key("name");
    PutString(w, frame.name);
  }
  if (!frame.ref_id.empty()) {
    key("refId");
    PutString(w, frame.ref_id);
  }
  if (frame.meta) {
    key("meta");
    TARNIX_RETURN_IF_ERROR(frame.meta->AppendJSON(w.Direct()));
  }
  key("fields");
  w.Put('[');
  for (size_t i = 0; i < frame.fields.size(); i++) {
    if (i) w.Put(',');
    const Field* f = frame.fields[i].get();
    // RowLen catches this earlier when data is included; a schema-only call relies on the check
    // here.
    if (!f) return Error::New(base::Sprintf("frame's field at index %v is nil", i));
    w.Put('{');
    if (!f->name.empty()) {
      w.Put("\"name\":");
      PutString(w, f->name);
      w.Put(',');
    }
    FieldType t = f->Type();
    // The nullable flag is kept apart from the type name: a nullable column is written under its
    // non-nullable name plus "nullable":true, and ReadSchema joins the two again.
    if (ValidFieldType(t)) {
      w.Put("\"type\":");
      PutString(w, TSType(t));
      w.Put(",\"typeInfo\":{\"frame\":");
      PutString(w, ItemTypeString(NonNullableType(t)));
      if (Nullable(t)) w.Put(",\"nullable\":true");
      w.Put('}');
    } else {
      w.Put("\"typeInfo\":{\"frame\":");
      PutString(w, ItemTypeString(t));
      w.Put('}');
    }
    if (f->labels) {
      w.Put(",\"labels\":");
      f->labels->AppendJSON(w.Direct());
    }
    if (f->config) {
      w.Put(",\"config\":");
      TARNIX_RETURN_IF_ERROR(f->config->AppendJSON(w.Direct()));
    }
    w.Put('}');
  }
  w.Put("]}");
  return {};
}

Error WriteData(ChunkWriter& w, const Frame& frame, size_t rows) {
  size_t n = frame.fields.size();
  // One slot per column, filled by WriteValues while the values are written. The side lists can
  // only follow once every column is done, because they depend on what was found there.
  std::vector<Entities> entities(n);
  std::vector<std::vector<int64_t>> nanos(n);
  w.Put("{\"values\":[");
  for (size_t i = 0; i < n; i++) {
    if (i) w.Put(',');
    WriteValues(w, *frame.fields[i], rows, &entities[i], &nanos[i]);
  }
  w.Put(']');
  bool any_entity = false, any_nanos = false;
  for (size_t i = 0; i < n; i++) {
    any_entity |= entities[i].any();
    any_nanos |= !nanos[i].empty();
  }
  // The key is left out when no column has such an element. Otherwise the list has one entry per
  // column, with null for the unaffected ones, so positions still match the fields.
  if (any_entity) {
    w.Put(",\"entities\":[");
    for (size_t i = 0; i < n; i++) {
      if (i) w.Put(',');
      const Entities& e = entities[i];
      if (!e.any()) {
        w.Put("null");
        continue;
      }
      w.Put('{');
      bool first = true;
      auto list = [&](std::string_view k, const std::vector<size_t>& v) {
        if (v.empty()) return;
        if (!first) w.Put(',');
        first = false;
        PutString(w, k);
        w.Put(':');
        PutIndexList(w, v);
      };
      list("NaN", e.nan);
      list("Inf", e.inf);
      list("NegInf", e.neg_inf);
      w.Put('}');
    }
    w.Put(']');
  }
  if (any_nanos) {
    w.Put(",\"nanos\":[");
    for (size_t i = 0; i < n; i++) {
      if (i) w.Put(',');
      if (nanos[i].empty()) {
        w.Put("null");
        continue;
      }
      w.Put('[');
      // Lists a remainder for every row, not only the affected ones: if only the last of three
      // rows has 5 ns, the entry is [0,0,5].
      for (size_t r = 0; r < nanos[i].size(); r++) {
        if (r) w.Put(',');
        char* p = w.Room(24);
        w.Advance(std::to_chars(p, p + 24, nanos[i][r]).ptr);
      }
      w.Put(']');
    }
    w.Put(']');
  }
  w.Put('}');
  return {};
}

// ---- reading ---------------------------------------------------------------------------------

Error ReadError(size_t field, const std::string& what) {
  return Error::New(base::Sprintf("failed to read values of field %d: %s", field, what));
}

// Reports a JSON null through `*null` and leaves `*out` untouched; the caller decides what a null
// means for its column. Other input must match the element type, and numbers are range-checked
// before they are narrowed.
template <class T>
Error ReadElement(const OJSON& j, size_t field, T* out, bool* null) {
  *null = j.is_null();
  if (*null) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return ReadError(field, "expected a boolean");
    *out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (!j.is_number()) return ReadError(field, "expected a number");
    *out = static_cast<T>(j.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return ReadError(field, "expected a string");
    *out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Time>) {
    int64_t ms;
    // The unsigned test comes first because is_number_integer is also true for unsigned numbers,
    // and a large one would not fit int64_t.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX / 1000000))
        return ReadError(field, "time out of range");
      ms = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      ms = j.get<int64_t>();
    } else if (j.is_number_float()) {
      double d = std::trunc(j.get<double>());
      // This coarse bound keeps the cast to int64_t defined; the exact limit is checked below.
      // Written as a negated conjunction, it also refuses NaN.
      if (!(d > -9.2e12 * 1000 && d < 9.2e12 * 1000)) return ReadError(field, "time out of range");
      ms = static_cast<int64_t>(d);
    } else {
      return ReadError(field, "expected a number of milliseconds");
    }
    // Times are stored as 64-bit nanoseconds, so the multiplication by 1000000 must not overflow.
    // That allows at most 9223372036854 ms either side of zero.
    if (ms > INT64_MAX / 1000000 || ms < INT64_MIN / 1000000) {
      return ReadError(field, "time out of range");
    }
    *out = base::FromUnixNanos(ms * 1000000);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    *out = RawJSON(j.dump());
  } else {
    using I = std::conditional_t<std::is_same_v<T, EnumItemIndex>, uint16_t, T>;
    bool ok = false;
    I v{};
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      ok = u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      v = static_cast<I>(u);
    } else if (j.is_number_integer()) {
      int64_t i = j.get<int64_t>();
      // Negative values are compared with the signed minimum only; the unsigned comparison would
      // turn them into huge numbers. For int8, -5 passes, while for uint8 it fails against the
      // minimum of 0.
      ok = i >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
           (i < 0 ||
            static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<I>::max()));
      v = static_cast<I>(i);
    }
    // `ok` is also still false for anything that is not an integer, so 3.0 is refused for an
    // integer column just like a string.
    if (!ok)
      return ReadError(field, "expected an integer in the range of " +
                                  std::string(ItemTypeString(kFieldTypeOf<T>)));
    *out = static_cast<T>(v);
  }
  return {};
}

Error ReadValues(const OJSON& arr, size_t field_idx, size_t rows, Field* f) {
  if (!arr.is_array()) return ReadError(field_idx, "expected an array");
  if (arr.size() != rows) {
    return ReadError(field_idx, base::Sprintf("expected %d values, got %d", rows, arr.size()));
  }
  FieldType t = f->Type();
  // Existing rows are dropped, so reading data into a frame that already has some replaces it and
  // does not append.
  f->Clear();
  f->Grow(rows);
  return VisitElementType(t, [&](auto zero) -> Error {
    using T = decltype(zero);
    for (size_t i = 0; i < rows; i++) {
      // In a column that is not nullable, a JSON null leaves this value-initialized element in
      // place, e.g. 0 for numbers; RawJSON gets the text null instead.
      T v{};
      bool null = false;
      TARNIX_RETURN_IF_ERROR(ReadElement<T>(arr[i], field_idx, &v, &null));
      if (Nullable(t)) {
        auto& nv = f->Values<std::optional<T>>();
        if (null) {
          nv.AppendNull();
        } else {
          nv.Append(std::move(v));
        }
      } else {
        if constexpr (std::is_same_v<T, RawJSON>) {
          if (null) v = RawJSON("null");
        }
        f->Values<T>().Append(std::move(v));
      }
    }
    return {};
  });
}

// Must run after the values are loaded, because it overwrites existing rows and checks indices
// against the column length. The list may be shorter than the number of fields; columns beyond its
// end are left alone.
Error ApplyEntities(const OJSON& ents, Frame* frame) {
  if (ents.is_null()) return {};
  if (!ents.is_array() || ents.size() > frame->fields.size()) {
    return Error::New("entities: expected one entry per field");
  }
  for (size_t i = 0; i < ents.size(); i++) {
    const OJSON& e = ents[i];
    if (e.is_null()) continue;
    if (!e.is_object()) return Error::New("entities: expected an object or null");
    Field* f = frame->fields[i].get();
    FieldType plain = NonNullableType(f->Type());
    if (plain != FieldType::kFloat32 && plain != FieldType::kFloat64) {
      return Error::New(base::Sprintf("entities: field %d is not a float field", i));
    }
    for (auto it = e.begin(); it != e.end(); ++it) {
      double value;
      if (it.key() == "NaN") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else if (it.key() == "Inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (it.key() == "NegInf") {
        value = -std::numeric_limits<double>::infinity();
      } else {
        // The key is judged before its value, so an unknown key fails even when its value is null.
        return Error::New("entities: unexpected field: " + it.key());
      }
      if (it.value().is_null()) continue;
      if (!it.value().is_array()) return Error::New("entities: expected an array of rows");
      for (const OJSON& r : it.value()) {
        if (!r.is_number_unsigned() && !(r.is_number_integer() && r.get<int64_t>() >= 0)) {
          return Error::New("entities: expected a row index");
        }
        uint64_t row = r.get<uint64_t>();
        if (row >= f->Len()) return Error::New(base::Sprintf("entities: row %d out of range", row));
        if (plain == FieldType::kFloat32) {
          // SetConcrete takes the plain value for nullable columns too, which turns the null read
          // from "values" into NaN or an infinity.
          f->SetConcrete(row, Value(static_cast<float>(value)));
        } else {
          f->SetConcrete(row, Value(value));
        }
      }
    }
  }
  return {};
}

// Adds to the millisecond times already stored, so it has to follow ReadValues. Entries may cover
// fewer rows than the column has; the remaining rows keep whole milliseconds.
Error ApplyNanos(const OJSON& nanos, Frame* frame) {
  if (nanos.is_null()) return {};
  if (!nanos.is_array() || nanos.size() > frame->fields.size()) {
    return Error::New("nanos: expected one entry per field");
  }
  for (size_t i = 0; i < nanos.size(); i++) {
    const OJSON& n = nanos[i];
    if (n.is_null()) continue;
    Field* f = frame->fields[i].get();
    if (!IsTime(f->Type()))
      return Error::New(base::Sprintf("nanos: field %d is not a time field", i));
    if (!n.is_array() || n.size() > f->Len()) {
      return Error::New(base::Sprintf("nanos: expected at most one entry per row of field %d", i));
    }
    for (size_t r = 0; r < n.size(); r++) {
      if (!n[r].is_number_integer() && !n[r].is_number_unsigned()) {
        return Error::New("nanos: expected an integer");
      }
      int64_t add = n[r].is_number_unsigned()
                        ? static_cast<int64_t>(n[r].get<uint64_t>() % 1000000000)
                        : n[r].get<int64_t>();
      // The remainder must stay below one millisecond, the range SplitNanos produces, since whole
      // milliseconds come from "values".
      if (add < 0 || add > 999999) return Error::New("nanos: value out of range");
      if (f->Type() == FieldType::kNullableTime) {
        auto& v = f->Values<std::optional<Time>>();
        // A null row has no time to add to, so its entry is ignored.
        if (!v.IsNull(r)) v.Set(r, v.ValueAt(r) + base::Duration(add));
      } else {
        auto& v = f->Values<Time>();
        v[r] += base::Duration(add);
      }
    }
  }
  return {};
}

Error ReadSchema(const OJSON& s, Frame* frame) {
  if (!s.is_object()) return jsonread::TypeError(base::JSON(s), "frame schema");
  // Everything is collected here and moved into `*frame` at the end, so an error midway leaves the
  // target as it was. Success replaces name, refId, metadata and fields, including those the
  // schema does not mention.
  Frame out;
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string& k = it.key();
    const OJSON& v = it.value();
    if (k == "name") {
      TARNIX_RETURN_IF_ERROR(jsonread::Read(base::JSON(v), &out.name));
    } else if (k == "refId") {
      TARNIX_RETURN_IF_ERROR(jsonread::Read(base::JSON(v), &out.ref_id));
    } else if (k == "meta") {
      if (!v.is_null()) {
        TARNIX_ASSIGN_OR_RETURN(out.meta, FrameMeta::FromJSON(base::JSON(v)));
      }
    } else if (k == "fields") {
      if (v.is_null()) continue;
      if (!v.is_array()) return jsonread::TypeError(base::JSON(v), "[]field");
      for (const OJSON& fj : v) {
        if (!fj.is_object()) return jsonread::TypeError(base::JSON(fj), "field schema");
        std::string name, frame_type;
        bool nullable = false;
        std::optional<Labels> labels;
        std::optional<FieldConfig> config;
        // Keys this loop does not know are skipped, among them the "type" that WriteSchema emits;
        // the column type comes from "typeInfo" alone.
        for (auto ft = fj.begin(); ft != fj.end(); ++ft) {
          const std::string& fk = ft.key();
          base::JSON fv(ft.value());
          if (fk == "name") {
            TARNIX_RETURN_IF_ERROR(jsonread::Read(fv, &name));
          } else if (fk == "typeInfo") {
            if (fv.is_null()) continue;
            if (!fv.is_object()) return jsonread::TypeError(fv, "typeInfo");
            if (fv.contains("frame"))
              TARNIX_RETURN_IF_ERROR(jsonread::Read(fv["frame"], &frame_type));
            if (fv.contains("nullable"))
              TARNIX_RETURN_IF_ERROR(jsonread::Read(fv["nullable"], &nullable));
          } else if (fk == "labels") {
            if (fv.is_null()) continue;
            TARNIX_ASSIGN_OR_RETURN(labels, Labels::FromJSON(fv));
          } else if (fk == "config") {
            if (fv.is_null()) continue;
            TARNIX_ASSIGN_OR_RETURN(config, FieldConfig::FromJSON(fv));
          }
        }
        TARNIX_ASSIGN_OR_RETURN(FieldType t, ParseFieldTypeJSON(frame_type));
        // Applied after the key loop so that the order of "frame" and "nullable" within the text
        // does not matter.
        if (nullable) t = NullableType(t);
        auto f = std::make_unique<Field>(std::move(name), std::move(labels), NewVector(t, 0));
        f->config = std::move(config);
        out.fields.push_back(std::move(f));
      }
    }
  }
  frame->name = std::move(out.name);
  frame->ref_id = std::move(out.ref_id);
  frame->meta = std::move(out.meta);
  frame->fields = std::move(out.fields);
  return {};
}

Error ReadData(const OJSON& d, bool have_schema, Frame* frame) {
  if (d.is_null()) return {};
  if (!d.is_object()) return jsonread::TypeError(base::JSON(d), "frame data");
  const OJSON* values = nullptr;
  const OJSON* entities = nullptr;
  const OJSON* nanos = nullptr;
  // Only remembers where each part is. The parts are applied below in a fixed order, so "entities"
  // may precede "values" in the text.
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (it.key() == "values") {
      values = &it.value();
    } else if (it.key() == "entities") {
      entities = &it.value();
    } else if (it.key() == "nanos") {
      nanos = &it.value();
    } else {
      return Error::New("unexpected field: " + it.key());
    }
  }
  if (values && !values->is_null()) {
    // Without columns there are no types to read the values as. A frame that already has fields
    // can take a document with data only.
    if (!have_schema && frame->fields.empty()) {
      return Error::New("fields is nil, malformed key order or frame without schema");
    }
    if (!values->is_array() || values->size() != frame->fields.size()) {
      return Error::New(
          base::Sprintf("expected %d arrays of values, one per field", frame->fields.size()));
    }
    size_t rows = 0;
    for (size_t i = 0; i < frame->fields.size(); i++) {
      if (i == 0) {
        if (!(*values)[0].is_array()) return ReadError(0, "expected an array");
        // The first column sets the row count, and ReadValues then requires the same length from
        // every other one.
        rows = (*values)[0].size();
      }
      TARNIX_RETURN_IF_ERROR(ReadValues((*values)[i], i, rows, frame->fields[i].get()));
    }
  }
  if (entities) TARNIX_RETURN_IF_ERROR(ApplyEntities(*entities, frame));
  if (nanos) TARNIX_RETURN_IF_ERROR(ApplyNanos(*nanos, frame));
  return {};
}

// Follows the key order of the text, which ordered_json preserves. A frame that starts without
// fields therefore needs "schema" before "data".
Error ReadDocument(const OJSON& doc, Frame* frame) {
  if (!doc.is_object()) return jsonread::TypeError(base::JSON(doc), "frame");
  bool have_schema = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "schema") {
      TARNIX_RETURN_IF_ERROR(ReadSchema(it.value(), frame));
      have_schema = true;
    } else if (it.key() == "data") {
      TARNIX_RETURN_IF_ERROR(ReadData(it.value(), have_schema, frame));
    } else {
      return Error::New("unexpected field: " + it.key());
    }
  }
  return {};
}

}  // namespace

// Only guides the initial reservation, so it may be off in either direction: escaping is not
// counted, for instance, and the string grows if needed.
size_t EstimateJSONSize(const Frame& frame) {
  size_t n = 256 + 2 * (frame.name.size() + frame.ref_id.size());
  if (frame.meta) n += 1024;
  size_t rows = frame.Rows();
  for (const auto& f : frame.fields) {
    if (!f) continue;
    n += 128 + 2 * f->name.size();
    if (f->labels) {
      for (const auto& [k, v] : *f->labels) n += 2 * (k.size() + v.size()) + 8;
    }
    if (f->config) n += 1024;
    FieldType t = f->Type();
    // `rows` is the length of the first column; a shorter column is skipped because the sampled
    // indices could run past its end.
    if (!ValidFieldType(t) || f->Len() < rows || rows == 0) continue;
    // The average width of up to 256 evenly spaced elements, plus a tenth for variation.
    size_t samples = std::min<size_t>(rows, 256);
    size_t width = 0;
    VisitElementType(t, [&](auto zero) {
      using T = decltype(zero);
      const uint8_t* valid = nullptr;
      const internal::Store<T>* values;
      if (Nullable(t)) {
        const auto& v = static_cast<const NullableVector<T>&>(*f->vector());
        valid = v.Validity().data();
        values = &v.Values();
      } else {
        values = &static_cast<const PlainVector<T>&>(*f->vector()).Storage();
      }
      Entities ent;
      std::vector<int64_t> nanos;
      char buf[kMaxScalarText];
      for (size_t k = 0; k < samples; k++) {
        // Spreads the samples over the column: with 1000 rows and 256 samples, k = 1 reads row 3
        // and k = 255 reads row 996.
        size_t i = k * rows / samples;
        if (valid && !valid[i]) {
          width += 5;
          continue;
        }
        if constexpr (std::is_same_v<T, std::string>) {
          width += (*values)[i].size() + 3;
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          width += (*values)[i].bytes.size() + 1;
        } else {
          // Row 0 of 1 is passed so that the scratch `nanos` vector needs a single slot, whichever
          // row is sampled.
          width +=
              static_cast<size_t>(WriteScalar<T>(buf, (*values)[i], 0, &ent, &nanos, 1) - buf) + 1;
        }
      }
    });
    // Example: 256 samples totalling 2560 bytes in a column of 1000 rows give 10000, plus 1000 for
    // variation and 16 for the fixed parts.
    n += width * rows / samples + width * rows / samples / 10 + 16;
  }
  return n;
}

Error AppendFrameJSON(const Frame& frame, FrameInclude include, std::string* out) {
  size_t rows = 0;
  bool schema = include == FrameInclude::kAll || include == FrameInclude::kSchemaOnly;
  bool data = include == FrameInclude::kAll || include == FrameInclude::kDataOnly;
  if (data) {
    // Checked before anything is written; WriteData dereferences every field and vector without
    // checks of its own.
    TARNIX_ASSIGN_OR_RETURN(rows, frame.RowLen());
  }
  size_t start = out->size();
  Error err;
  {
    // The inner scope matters: the destructor flushes the last chunk into `*out`. If the writer
    // outlived the resize below, that flush would put partial text back after an error.
    ChunkWriter w(out);
    w.Put('{');
    if (schema) {
      w.Put("\"schema\":");
      err = WriteSchema(w, frame);
    }
    if (err.ok() && data) {
      if (schema) w.Put(',');
      w.Put("\"data\":");
      err = WriteData(w, frame, rows);
    }
    w.Put('}');
  }
  // Only this call's text is removed, so earlier frames in a shared output string survive.
  if (!err.ok()) out->resize(start);
  return err;
}

namespace {

// Asks the kernel to back the 2 MiB-aligned interior of a large fresh output buffer with huge
// pages. Filling tens of megabytes of new memory otherwise takes a page fault per 4 KiB, which
// costs about as much as encoding the numbers. A hint only: nothing changes where transparent
// huge pages are turned off.
void AdviseHugePages(std::string& buf) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Buffers below 16 MiB are left alone.
  if (buf.capacity() < 8 * kHuge) return;
  uintptr_t start = reinterpret_cast<uintptr_t>(buf.data());
  // The start is rounded up and the end down, so only pages wholly inside the buffer are named. A
  // 20 MiB buffer starting at address 3 MiB yields the range from 4 to 22 MiB.
  uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (start + buf.capacity()) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  out.reserve(include == FrameInclude::kSchemaOnly ? 1024 : EstimateJSONSize(frame));
  // Has to come after the reservation and before the first write, since the hint is meant for
  // pages that have not been touched yet.
  AdviseHugePages(out);
  TARNIX_RETURN_IF_ERROR(AppendFrameJSON(frame, include, &out));
  return out;
}

base::Result<std::string> MarshalJSON(const Frame& frame) {
  return FrameToJSON(frame, FrameInclude::kAll);
}

base::Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); i++) {
    if (!frames[i]) return Error::New("frame can not be nil");
    if (i) out += ',';
    // Each call has flushed its own writer by the time it returns, so the commas and brackets
    // appended directly to `out` fall in the right places.
    TARNIX_RETURN_IF_ERROR(AppendFrameJSON(*frames[i], FrameInclude::kAll, &out));
  }
  out += ']';
  return out;
}

// The qualification is required: inside the class, the member's name hides the free functions.
base::Result<std::string> Frame::MarshalJSON() const { return data::MarshalJSON(*this); }

Error UnmarshalJSON(std::string_view text, Frame* frame) {
  TARNIX_ASSIGN_OR_RETURN(OJSON doc, jsonread::ParseOrdered(text));
  // Works on a copy so that `*frame` changes only if the whole document is read. Cloning, rather
  // than starting empty, keeps the existing fields available to a document that has data but no
  // schema.
  Frame work = frame->Clone();
  TARNIX_RETURN_IF_ERROR(ReadDocument(doc, &work));
  *frame = std::move(work);
  return {};
}

base::Result<Frame> FrameFromJSON(std::string_view text) {
  Frame f;
  TARNIX_RETURN_IF_ERROR(UnmarshalJSON(text, &f));
  return f;
}

base::Result<Frames> UnmarshalFramesJSON(std::string_view text) {
  TARNIX_ASSIGN_OR_RETURN(OJSON doc, jsonread::ParseOrdered(text));
  Frames out;
  // A top-level null gives an empty list, but a null element fails in ReadDocument, which insists
  // on an object.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return jsonread::TypeError(base::JSON(doc), "[]frame");
  for (const OJSON& e : doc) {
    auto f = std::make_shared<Frame>();
    TARNIX_RETURN_IF_ERROR(ReadDocument(e, f.get()));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tarnix::data
