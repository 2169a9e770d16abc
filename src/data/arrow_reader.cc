/*
 * Turns the bytes of an Arrow IPC file into a Frame, or into its schema alone. Both entry points
 * run ParseFile, which finds the footer from the end of the file and collects the fields, the
 * metadata and the positions of the record batches. UnmarshalArrow then makes one empty vector per
 * field and passes the blocks in turn to ReadBatch, which resolves the buffers and lets ReadColumn
 * append to those vectors. Appending is what joins several batches into one frame. An error at any
 * step ends the read, and the partly filled frame is dropped.
 */
#include <cstring>

#include "base/json.h"
#include "data/arrow.h"
#include "data/arrow_format.h"
#include "data/flatbuf.h"
#include "data/json_read.h"

namespace tarnix::data {

namespace {

using base::Error;
using flatbuf::Table;
namespace fmt = arrowfmt;

Error Malformed(const std::string& what) { return Error::New("arrow: malformed file: " + what); }

// A schema field as the file describes it, together with the frame type its values are decoded
// into.
struct ReadField {
  ArrowField arrow;
  FieldType type = FieldType::kUnknown;
  int64_t time_unit_divisor = 1;  // nanoseconds per unit, as a multiplier
};

// Appends the pairs in file order and keeps duplicate keys. The vector holds 4-byte offsets, so
// entry i is the table referred to at first + 4 * i.
Error ReadMetadata(const Table& t, int field, ArrowMetadata* out) {
  size_t n, first;
  if (!t.VectorOf(field, 4, &n, &first)) return Malformed("metadata vector");
  for (size_t i = 0; i < n; i++) {
    Table kv;
    if (!t.TableAt(first + 4 * i, &kv)) return Malformed("metadata entry");
    std::string_view k, v;
    if (!kv.String(fmt::keyvalue::kKey, &k) || !kv.String(fmt::keyvalue::kValue, &v)) {
      return Malformed("metadata text");
    }
    out->emplace_back(std::string(k), std::string(v));
  }
  return {};
}

// The first match wins when a key occurs twice. The result points into md and is valid only while
// md is unchanged; null means the key is absent.
const std::string* Find(const ArrowMetadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Translates one field table into *out. The metadata is read before the type because the integer
// case needs its "tstype" entry.
Error ReadFieldDesc(const Table& f, ReadField* out) {
  std::string_view name;
  if (!f.String(fmt::field::kName, &name)) return Malformed("field name");
  out->arrow.name = std::string(name);
  uint8_t nullable = 0, type_type = 0;
  if (!f.Scalar<uint8_t>(fmt::field::kNullable, 0, &nullable) ||
      !f.Scalar<uint8_t>(fmt::field::kTypeType, 0, &type_type)) {
    return Malformed("field");
  }
  out->arrow.nullable = nullable != 0;
  TARNIX_RETURN_IF_ERROR(ReadMetadata(f, fmt::field::kCustomMetadata, &out->arrow.metadata));
  size_t nchildren, first;
  if (!f.VectorOf(fmt::field::kChildren, 4, &nchildren, &first)) return Malformed("children");
  // ReadBatch counts one node per field and ReadColumn takes two or three buffers per field.
  // Nested or dictionary fields would break that pairing, so they are refused here.
  if (nchildren != 0 || f.Has(fmt::field::kDictionary)) {
    return Error::New("arrow: nested and dictionary fields are not supported");
  }
  Table type;
  if (!f.SubTable(fmt::field::kType, &type)) return Malformed("field type");
  FieldType plain = FieldType::kUnknown;
  ArrowType& at = out->arrow.type;
  switch (type_type) {
    case fmt::kTypeInt: {
      int32_t width = 0;
      uint8_t is_signed = 0;
      if (!type.valid() || !type.Scalar<int32_t>(fmt::inttype::kBitWidth, 0, &width) ||
          !type.Scalar<uint8_t>(fmt::inttype::kIsSigned, 0, &is_signed)) {
        return Malformed("int type");
      }
      at = {ArrowTypeID::kInt, width, is_signed != 0};
      static const FieldType kSigned[] = {FieldType::kInt8, FieldType::kInt16, FieldType::kInt32,
                                          FieldType::kInt64};
      static const FieldType kUnsigned[] = {FieldType::kUint8, FieldType::kUint16,
                                            FieldType::kUint32, FieldType::kUint64};
      // Width 32 gives index 2, which is kInt32 when signed and kUint32 otherwise. Any width
      // outside the four gives -1 and is refused before the tables are indexed.
      int idx = width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : width == 64 ? 3 : -1;
      if (idx < 0) return Error::New("arrow: unsupported integer width " + std::to_string(width));
      plain = is_signed ? kSigned[idx] : kUnsigned[idx];
      const std::string* ts = Find(out->arrow.metadata, "tstype");
      // Enums are stored as unsigned 16-bit integers, so the "tstype" text is all that tells them
      // from plain uint16 values.
      if (plain == FieldType::kUint16 && ts && *ts == "enum") plain = FieldType::kEnum;
      break;
    }
    case fmt::kTypeFloatingPoint: {
      int16_t precision = 0;
      if (!type.valid() || !type.Scalar<int16_t>(fmt::floattype::kPrecision, 0, &precision)) {
        return Malformed("float type");
      }
      if (precision == fmt::kPrecisionSingle) {
        plain = FieldType::kFloat32;
        at = {ArrowTypeID::kFloatingPoint, 32, true};
      } else if (precision == fmt::kPrecisionDouble) {
        plain = FieldType::kFloat64;
        at = {ArrowTypeID::kFloatingPoint, 64, true};
      } else {
        return Error::New("arrow: half-precision floats are not supported");
      }
      break;
    }
    case fmt::kTypeUtf8:
      plain = FieldType::kString;
      at = {ArrowTypeID::kUtf8, 0, false};
      break;
    case fmt::kTypeBinary:
      // A Binary column becomes JSON whatever its metadata says, as JSON is the field type the
      // writer stores as Binary.
      plain = FieldType::kJSON;
      at = {ArrowTypeID::kBinary, 0, false};
      break;
    case fmt::kTypeBool:
      plain = FieldType::kBool;
      at = {ArrowTypeID::kBool, 0, false};
      break;
    case fmt::kTypeTimestamp: {
      int16_t unit = 0;
      if (!type.valid() || !type.Scalar<int16_t>(fmt::timestamp::kUnit, 0, &unit) || unit < 0 ||
          unit > 3) {
        return Malformed("timestamp type");
      }
      // Indexed by the unit: seconds, milliseconds, microseconds, nanoseconds. With unit 1, a
      // stored 5 becomes 5 * 1000000 = 5000000 ns. The range check above keeps the index within
      // the table.
      static const int64_t kMul[] = {1000000000, 1000000, 1000, 1};
      out->time_unit_divisor = kMul[unit];
      plain = FieldType::kTime;
      at = {ArrowTypeID::kTimestamp, 64, true};
      break;
    }
    default:
      return Error::New("arrow: unsupported type id " + std::to_string(type_type));
  }
  // The nullable flag decides which kind of vector UnmarshalArrow creates, and ReadColumn casts by
  // this same type.
  out->type = out->arrow.nullable ? NullableType(plain) : plain;
  return {};
}

// What the footer says about the file. fields[i] and schema.fields[i] describe the same column,
// and blocks keeps the footer's order.
struct Parsed {
  std::vector<ReadField> fields;
  ArrowSchema schema;
  std::vector<fmt::Block> blocks;
};

Error ParseFile(std::string_view bytes, Parsed* p) {
  // The minimum of 18 bytes is the leading magic, two padding bytes, the footer length and the
  // trailing magic. It also keeps the subtractions below from wrapping.
  if (bytes.size() < 6 + 2 + 4 + 6 || std::memcmp(bytes.data(), fmt::kMagic, 6) != 0 ||
      std::memcmp(bytes.data() + bytes.size() - 6, fmt::kMagic, 6) != 0) {
    return Error::New("arrow: not an Arrow IPC file");
  }
  int32_t footer_len;
  // The length word sits just before the trailing magic. In a 500-byte file with a footer length
  // of 120, the word is at 490 and the footer starts at 500 - 10 - 120 = 370.
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 10, 4);
  // At most size - 18 keeps the footer from reaching back into the first 8 bytes.
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > bytes.size() - 18) {
    return Malformed("footer length");
  }
  const uint8_t* footer =
      reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 10 - footer_len;
  // Copy to an aligned buffer so that reads of the flatbuffer are well-defined.
  std::vector<uint8_t> fbuf(footer, footer + footer_len);
  // The tables read from here on are views into fbuf, so whatever outlives this function has to be
  // copied into *p.
  Table root = flatbuf::Root(fbuf.data(), fbuf.size());
  if (!root.valid()) return Malformed("footer");
  Table schema;
  if (!root.SubTable(fmt::footer::kSchema, &schema) || !schema.valid()) {
    return Malformed("footer schema");
  }
  int16_t endianness = 0;
  // Values are later copied out of the file without swapping bytes, so only order 0,
  // little-endian, can be read.
  if (!schema.Scalar<int16_t>(fmt::schema::kEndianness, 0, &endianness) || endianness != 0) {
    return Error::New("arrow: big-endian files are not supported");
  }
  size_t nfields, first;
  if (!schema.VectorOf(fmt::schema::kFields, 4, &nfields, &first)) return Malformed("fields");
  for (size_t i = 0; i < nfields; i++) {
    Table f;
    if (!schema.TableAt(first + 4 * i, &f)) return Malformed("field");
    ReadField rf;
    TARNIX_RETURN_IF_ERROR(ReadFieldDesc(f, &rf));
    // The copy has to come before rf is moved from on the next line.
    p->schema.fields.push_back(rf.arrow);
    p->fields.push_back(std::move(rf));
  }
  TARNIX_RETURN_IF_ERROR(ReadMetadata(schema, fmt::schema::kCustomMetadata, &p->schema.metadata));
  size_t nblocks;
  // From here on first is the position of the first block, no longer that of the field offsets.
  if (!root.VectorOf(fmt::footer::kRecordBatches, sizeof(fmt::Block), &nblocks, &first)) {
    return Malformed("record batch blocks");
  }
  for (size_t i = 0; i < nblocks; i++) {
    fmt::Block b;
    std::memcpy(&b, fbuf.data() + first + i * sizeof(fmt::Block), sizeof b);
    p->blocks.push_back(b);
  }
  return {};
}

// A view into the caller's input bytes; it owns nothing.
struct BodyBuffer {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// Bits are numbered from the least significant end of each byte: i = 10 is bit 2 of byte 1.
bool BitAt(const uint8_t* bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Copies the bytes because the input string may start at any address, so p need not be aligned for
// T.
template <class T>
T LoadAt(const uint8_t* p, size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

// Appends one column of a record batch to the field's vector.
Error ReadColumn(const ReadField& rf, Field* field, size_t length, size_t null_count,
                 const std::vector<BodyBuffer>& bufs, size_t* next) {
  // Buffers are used up in file order: validity, then offsets for text and binary, then values.
  // *next moves past them, so the next column starts at its own validity buffer.
  bool has_offsets =
      rf.arrow.type.id == ArrowTypeID::kUtf8 || rf.arrow.type.id == ArrowTypeID::kBinary;
  size_t need = has_offsets ? 3 : 2;
  if (*next + need > bufs.size()) return Malformed("missing buffers");
  BodyBuffer validity = bufs[*next];
  BodyBuffer offsets = has_offsets ? bufs[*next + 1] : BodyBuffer{};
  BodyBuffer values = bufs[*next + need - 1];
  *next += need;
  // With no nulls the bitmap is not looked at and may be empty, which is how the writer leaves it.
  // With nulls it needs one bit per row, so 10 rows take 2 bytes.
  bool use_validity = null_count > 0;
  if (use_validity && validity.len < (length + 7) / 8) return Malformed("validity buffer");
  if (null_count > 0 && !rf.arrow.nullable) return Malformed("nulls in a non-nullable field");
  auto present = [&](size_t i) { return !use_validity || BitAt(validity.data, i); };
  Vector* vec = field->vector();
  // The argument is there for its type alone: T is the element type behind rf.type, with nullable
  // and plain fields sharing one T.
  return VisitElementType(rf.type, [&](auto zero) -> Error {
    using T = decltype(zero);
    // The casts rely on vec having been made by NewVector from this same rf.type. The value of a
    // null row is decoded by the caller and then dropped here.
    auto append = [&](size_t i, T v) {
      if (Nullable(rf.type)) {
        auto& nv = static_cast<NullableVector<T>&>(*vec);
        if (present(i)) {
          nv.Append(std::move(v));
        } else {
          nv.AppendNull();
        }
      } else {
        static_cast<PlainVector<T>&>(*vec).Append(std::move(v));
      }
    };
    vec->Grow(length);
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
      // Row i runs from offset i to offset i + 1, so there is one offset more than rows. Offsets
      // 0, 3, 3, 7 describe rows of 3, 0 and 4 bytes.
      if (offsets.len < (length + 1) * 4) return Malformed("offsets buffer");
      for (size_t i = 0; i < length; i++) {
        int32_t a = LoadAt<int32_t>(offsets.data, i), b = LoadAt<int32_t>(offsets.data, i + 1);
        // Checked for every row, null rows included, because the string below is built before
        // append looks at validity. Together the three tests keep a..b inside the values buffer.
        if (a < 0 || b < a || static_cast<size_t>(b) > values.len) return Malformed("offsets");
        std::string s(reinterpret_cast<const char*>(values.data) + a, b - a);
        if constexpr (std::is_same_v<T, RawJSON>) {
          append(i, RawJSON(std::move(s)));
        } else {
          append(i, std::move(s));
        }
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (values.len < (length + 7) / 8) return Malformed("bool buffer");
      for (size_t i = 0; i < length; i++) append(i, BitAt(values.data, i));
    } else if constexpr (std::is_same_v<T, Time>) {
      if (values.len < length * 8) return Malformed("timestamp buffer");
      for (size_t i = 0; i < length; i++) {
        int64_t v = LoadAt<int64_t>(values.data, i);
        // Multiplied as unsigned because signed overflow is undefined. A time too large for 64-bit
        // nanoseconds wraps around and raises no error.
        append(i, base::FromUnixNanos(static_cast<int64_t>(
                      static_cast<uint64_t>(v) * static_cast<uint64_t>(rf.time_unit_divisor))));
      }
    } else {
      if (values.len < length * sizeof(T)) return Malformed("values buffer");
      for (size_t i = 0; i < length; i++) append(i, LoadAt<T>(values.data, i));
    }
    return {};
  });
}

Error ReadBatch(std::string_view bytes, const fmt::Block& block, const Parsed& p, Frame* frame) {
  // The eight bytes cover the longer form of the prefix, so both words can be read. They also keep
  // meta_start within the file, so the subtraction in the length check cannot wrap.
  if (block.offset < 0 || static_cast<uint64_t>(block.offset) + 8 > bytes.size()) {
    return Malformed("block offset");
  }
  size_t at = static_cast<size_t>(block.offset);
  uint32_t word;
  std::memcpy(&word, bytes.data() + at, 4);
  size_t meta_start = at + 4;
  // With the marker, the length is the second word and the metadata starts 8 bytes in. Without it,
  // the first word is already the length and the metadata starts after 4.
  if (word == fmt::kContinuation) {
    std::memcpy(&word, bytes.data() + at + 4, 4);
    meta_start = at + 8;
  }
  size_t meta_len = word;
  if (meta_len > bytes.size() - meta_start) return Malformed("message length");
  std::vector<uint8_t> mbuf(bytes.data() + meta_start, bytes.data() + meta_start + meta_len);
  // The message tables are read from the copy in mbuf, while the body is used in place in bytes.
  Table msg = flatbuf::Root(mbuf.data(), mbuf.size());
  if (!msg.valid()) return Malformed("message");
  uint8_t header_type = 0;
  int64_t body_len = 0;
  if (!msg.Scalar<uint8_t>(fmt::message::kHeaderType, 0, &header_type) ||
      !msg.Scalar<int64_t>(fmt::message::kBodyLength, 0, &body_len)) {
    return Malformed("message header");
  }
  if (header_type != fmt::kHeaderRecordBatch) return Malformed("block is not a record batch");
  // The body follows the metadata directly. Both lengths come from the message itself; those in
  // the footer's block are not consulted.
  size_t body_start = meta_start + meta_len;
  if (body_len < 0 || static_cast<uint64_t>(body_len) > bytes.size() - body_start) {
    return Malformed("body length");
  }
  const uint8_t* body = reinterpret_cast<const uint8_t*>(bytes.data()) + body_start;
  Table batch;
  if (!msg.SubTable(fmt::message::kHeader, &batch) || !batch.valid()) {
    return Malformed("record batch");
  }
  if (batch.Has(fmt::recordbatch::kCompression)) {
    return Error::New("arrow: compressed record batches are not supported");
  }
  int64_t length = 0;
  if (!batch.Scalar<int64_t>(fmt::recordbatch::kLength, 0, &length) || length < 0) {
    return Malformed("record batch length");
  }
  size_t nnodes, nodes_at, nbufs, bufs_at;
  if (!batch.VectorOf(fmt::recordbatch::kNodes, sizeof(fmt::FieldNode), &nnodes, &nodes_at) ||
      !batch.VectorOf(fmt::recordbatch::kBuffers, sizeof(fmt::Buffer), &nbufs, &bufs_at)) {
    return Malformed("record batch vectors");
  }
  if (nnodes != p.fields.size()) return Malformed("field node count");
  std::vector<BodyBuffer> bufs;
  for (size_t i = 0; i < nbufs; i++) {
    fmt::Buffer b;
    std::memcpy(&b, mbuf.data() + bufs_at + i * sizeof b, sizeof b);
    // The offset is tested first so that body_len - offset cannot go below zero. In a body of 64
    // bytes, offset 56 with length 8 passes and length 9 fails.
    if (b.offset < 0 || b.length < 0 ||
        static_cast<uint64_t>(b.offset) > static_cast<uint64_t>(body_len) ||
        static_cast<uint64_t>(b.length) > static_cast<uint64_t>(body_len) - b.offset) {
      return Malformed("buffer bounds");
    }
    bufs.push_back({body + b.offset, static_cast<size_t>(b.length)});
  }
  // One position shared by all columns, as the buffer list is flat and does not say which column a
  // buffer belongs to.
  size_t next = 0;
  for (size_t i = 0; i < nnodes; i++) {
    fmt::FieldNode node;
    std::memcpy(&node, mbuf.data() + nodes_at + i * sizeof node, sizeof node);
    // Each column must have the length of the batch; otherwise the frame's columns would differ in
    // row count.
    if (node.length != length || node.null_count < 0 || node.null_count > node.length) {
      return Malformed("field node");
    }
    // Index i pairs p.fields with frame->fields, so the caller must have created the frame's
    // fields in the same order. On failure the columns before i keep the rows they have gained.
    TARNIX_RETURN_IF_ERROR(ReadColumn(p.fields[i], frame->fields[i].get(),
                                      static_cast<size_t>(node.length),
                                      static_cast<size_t>(node.null_count), bufs, &next));
  }
  return {};
}

}  // namespace

// Reads the footer's schema and collects the block positions, but opens no record batch, so a
// damaged batch goes unnoticed here.
base::Result<ArrowSchema> ReadArrowSchema(std::string_view bytes) {
  Parsed p;
  TARNIX_RETURN_IF_ERROR(ParseFile(bytes, &p));
  return p.schema;
}

base::Result<Frame> UnmarshalArrow(std::string_view bytes) {
  Parsed p;
  TARNIX_RETURN_IF_ERROR(ParseFile(bytes, &p));
  Frame frame;
  // A key missing from the metadata leaves the frame's default value in place.
  if (const std::string* v = Find(p.schema.metadata, "name")) frame.name = *v;
  if (const std::string* v = Find(p.schema.metadata, "refId")) frame.ref_id = *v;
  if (const std::string* v = Find(p.schema.metadata, "meta")) {
    // Metadata that is not valid JSON fails the whole read, even where the column data is intact.
    TARNIX_ASSIGN_OR_RETURN(base::JSON j, jsonread::Parse(*v));
    TARNIX_ASSIGN_OR_RETURN(frame.meta, FrameMeta::FromJSON(j));
  }
  for (const ReadField& rf : p.fields) {
    // The vector starts with no rows; the batches below append to it.
    auto f = std::make_unique<Field>(rf.arrow.name, std::nullopt, NewVector(rf.type, 0));
    if (const std::string* v = Find(rf.arrow.metadata, "labels")) {
      TARNIX_ASSIGN_OR_RETURN(base::JSON j, jsonread::Parse(*v));
      TARNIX_ASSIGN_OR_RETURN(f->labels, Labels::FromJSON(j));
    }
    if (const std::string* v = Find(rf.arrow.metadata, "config")) {
      TARNIX_ASSIGN_OR_RETURN(base::JSON j, jsonread::Parse(*v));
      TARNIX_ASSIGN_OR_RETURN(f->config, FieldConfig::FromJSON(j));
    }
    frame.fields.push_back(std::move(f));
  }
  // Runs after all fields exist, since ReadBatch indexes them. A file without blocks gives a frame
  // that has its fields but no rows.
  for (const fmt::Block& b : p.blocks) TARNIX_RETURN_IF_ERROR(ReadBatch(bytes, b, p, &frame));
  return frame;
}

}  // namespace tarnix::data
