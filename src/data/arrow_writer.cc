/*
 * Encodes a Frame as an Arrow IPC file appended to a string. FrameToArrowTable builds the schema
 * and PlanColumn measures each column; MarshalArrow turns those sizes into the schema message, the
 * record batch message and the footer, and AppendColumn then writes the column bytes. The messages
 * state buffer positions before the buffers are written, so the planned sizes and the appended
 * bytes must agree exactly. The steps that can return an error come before the first append, which
 * is what leaves the output unchanged on failure.
 */
#include <cstring>
#include <limits>

#include "base/format.h"
#include "data/arrow.h"
#include "data/arrow_format.h"
#include "data/flatbuf.h"

namespace tarnix::data {

namespace {

using base::Error;
using flatbuf::Builder;
using flatbuf::Offset;
namespace fmt = arrowfmt;

// Rounds up to a multiple of 8: 13 gives 16, while 0 and 16 stay as they are.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Keeps the order of md. Both strings are finished before StartTable because FlatBuffers cannot
// build one object while a table is open.
Offset BuildKeyValues(Builder& b, const ArrowMetadata& md) {
  std::vector<Offset> kvs;
  kvs.reserve(md.size());
  for (const auto& [k, v] : md) {
    Offset ko = b.CreateString(k);
    Offset vo = b.CreateString(v);
    b.StartTable();
    b.AddOffset(fmt::keyvalue::kKey, ko);
    b.AddOffset(fmt::keyvalue::kValue, vo);
    kvs.push_back(b.EndTable());
  }
  return b.CreateOffsetVector(kvs);
}

// Returns the type's table and sets *type_type, as the field table stores the union's type and its
// value in separate slots. Types without parameters still get an empty table.
Offset BuildType(Builder& b, const ArrowType& t, uint8_t* type_type) {
  b.StartTable();
  switch (t.id) {
    case ArrowTypeID::kInt:
      *type_type = fmt::kTypeInt;
      b.AddScalar<int32_t>(fmt::inttype::kBitWidth, t.bit_width);
      b.AddScalar<uint8_t>(fmt::inttype::kIsSigned, t.is_signed ? 1 : 0);
      break;
    case ArrowTypeID::kFloatingPoint:
      *type_type = fmt::kTypeFloatingPoint;
      b.AddScalar<int16_t>(fmt::floattype::kPrecision,
                           t.bit_width == 32 ? fmt::kPrecisionSingle : fmt::kPrecisionDouble);
      break;
    case ArrowTypeID::kUtf8:
      *type_type = fmt::kTypeUtf8;
      break;
    case ArrowTypeID::kBinary:
      *type_type = fmt::kTypeBinary;
      break;
    case ArrowTypeID::kBool:
      *type_type = fmt::kTypeBool;
      break;
    case ArrowTypeID::kTimestamp:
      *type_type = fmt::kTypeTimestamp;
      b.AddScalar<int16_t>(fmt::timestamp::kUnit, fmt::kTimeUnitNanosecond);
      break;
  }
  return b.EndTable();
}

// Called once for the schema message and once for the footer. The offsets belong to the builder
// passed in, so the result of one call cannot be used in the other.
Offset BuildSchema(Builder& b, const ArrowSchema& schema) {
  std::vector<Offset> fields;
  fields.reserve(schema.fields.size());
  for (const ArrowField& f : schema.fields) {
    // Name, type, children and metadata are completed before the field's own table is opened,
    // since FlatBuffers tables cannot be nested while being built.
    Offset name = b.CreateString(f.name);
    uint8_t type_type = 0;
    Offset type = BuildType(b, f.type, &type_type);
    Offset children = b.CreateOffsetVector({});
    Offset md = BuildKeyValues(b, f.metadata);
    b.StartTable();
    b.AddOffset(fmt::field::kName, name);
    b.AddScalar<uint8_t>(fmt::field::kNullable, f.nullable ? 1 : 0);
    b.AddScalar<uint8_t>(fmt::field::kTypeType, type_type);
    b.AddOffset(fmt::field::kType, type);
    b.AddOffset(fmt::field::kChildren, children);
    b.AddOffset(fmt::field::kCustomMetadata, md);
    fields.push_back(b.EndTable());
  }
  Offset fv = b.CreateOffsetVector(fields);
  Offset md = BuildKeyValues(b, schema.metadata);
  b.StartTable();
  // Declares little-endian data. AppendColumn copies values in the machine's own byte order, so
  // this holds on little-endian hosts.
  b.AddScalar<int16_t>(fmt::schema::kEndianness, 0);
  b.AddOffset(fmt::schema::kFields, fv);
  b.AddOffset(fmt::schema::kCustomMetadata, md);
  return b.EndTable();
}

// Appends an encapsulated message (continuation, length, flatbuffer, padding); returns the
// metadata length including the 8-byte prefix.
size_t AppendMessage(std::string* out, const Builder& b) {
  // Padding makes prefix and flatbuffer together a multiple of 8, so the body behind them starts
  // aligned. For 100 bytes: Align8(108) - 8 = 104, so 4 zero bytes are added and 112 is returned.
  size_t padded = Align8(b.Size() + 8) - 8;
  uint32_t cont = fmt::kContinuation;
  int32_t len = static_cast<int32_t>(padded);
  out->append(reinterpret_cast<const char*>(&cont), 4);
  out->append(reinterpret_cast<const char*>(&len), 4);
  out->append(reinterpret_cast<const char*>(b.Data()), b.Size());
  out->append(padded - b.Size(), '\0');
  return padded + 8;
}

// Packs validity/boolean bytes (0 or 1) into an LSB-first bitmap appended to out.
void AppendBitmap(std::string* out, const uint8_t* bytes, size_t n) {
  // Collects output in blocks to avoid one append per byte; a full buffer stands for 32768 rows.
  char buf[4096];
  size_t used = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    // Byte k holds its bit at position 8k, and the factor's bit at 56 - 7k moves it to 56 + k, so
    // the top byte collects all eight. Bytes 1,0,1,1,0,0,0,0 give 0x0D. This needs a little-endian
    // load and bytes of 0 or 1; larger values would spill into other bits.
    buf[used++] = static_cast<char>((x * 0x0102040810204080ULL) >> 56);
    if (used == sizeof buf) {
      out->append(buf, used);
      used = 0;
    }
  }
  if (i < n) {
    uint8_t last = 0;
    // Up to seven rows are left over. They fill the low bits and the rest stay zero: 1,0,1 gives
    // 5.
    for (size_t k = 0; i + k < n; k++) last |= static_cast<uint8_t>((bytes[i + k] & 1) << k);
    buf[used++] = static_cast<char>(last);
  }
  out->append(buf, used);
}

// Adds up the validity bytes, so it depends on their being exactly 0 or 1.
size_t CountNulls(const uint8_t* valid, size_t n) {
  size_t present = 0;
  for (size_t i = 0; i < n; i++) present += valid[i];
  return n - present;
}

// The layout of one column in the body.
struct ColumnPlan {
  // Borrowed from the frame, which must outlive the plan and stay unchanged until the column is
  // written.
  const Field* field;
  size_t length = 0;
  size_t null_count = 0;
  // In bytes without padding, like the two lengths below. It stays 0 when the column has no nulls,
  // and then no bitmap is written.
  size_t validity_len = 0;
  size_t offsets_len = 0;  // text and binary
  size_t values_len = 0;
  bool has_offsets = false;
};

// Lets text and JSON columns share the code that measures and copies their bytes.
template <class T>
const std::string& Bytes(const T& v) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    return v.bytes;
  } else {
    return v;
  }
}

// Fills the plan of one column; fails when text data exceeds the 32-bit offsets.
Error PlanColumn(const Field& f, size_t rows, ColumnPlan* plan) {
  plan->field = &f;
  plan->length = rows;
  // Reads the first rows elements without checking the field's own length, so the caller must make
  // sure it matches.
  FieldType t = f.Type();
  bool nullable = Nullable(t);
  return VisitElementType(t, [&](auto zero) -> Error {
    using T = decltype(zero);
    const uint8_t* valid = nullptr;
    const internal::Store<T>* values;
    if (nullable) {
      const auto& v = static_cast<const NullableVector<T>&>(*f.vector());
      valid = v.Validity().data();
      values = &v.Values();
      plan->null_count = CountNulls(valid, rows);
      // A nullable column that happens to hold no nulls needs no bitmap; its null count of 0 tells
      // the reader so.
      if (plan->null_count > 0) plan->validity_len = (rows + 7) / 8;
    } else {
      values = &static_cast<const PlainVector<T>&>(*f.vector()).Storage();
    }
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
      // Adds up the stored bytes of null rows too. AppendColumn does the same, and the two have to
      // stay alike.
      size_t total = 0;
      for (size_t i = 0; i < rows; i++) total += Bytes((*values)[i]).size();
      // Arrow's offsets here are signed 32-bit, so the last one, equal to total, may be at most
      // 2147483647.
      if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Error::New(base::Sprintf(
            "field %q holds %d bytes, more than an Arrow column with 32-bit offsets can hold",
            f.name, total));
      }
      plan->has_offsets = true;
      // One offset more than rows: 3 rows take 16 bytes, and an empty column would take 4.
      plan->offsets_len = (rows + 1) * 4;
      plan->values_len = total;
    } else if constexpr (std::is_same_v<T, bool>) {
      plan->values_len = (rows + 7) / 8;
    } else {
      // AppendColumn copies these elements as raw memory, so the size and layout of T must be
      // those of the Arrow type.
      plan->values_len = rows * sizeof(T);
    }
    return {};
  });
}

// Measured from the body's start and not from the start of out, because the buffer offsets count
// from there and out may already hold other data.
void PadTo8(std::string* out, size_t body_start) {
  size_t n = out->size() - body_start;
  out->append(Align8(n) - n, '\0');
}

// Writes one column's buffers in the order MarshalArrow lists them: validity, offsets, values.
// Each is padded to 8 bytes, matching the Align8 steps in the listed positions.
void AppendColumn(std::string* out, const ColumnPlan& plan, size_t body_start) {
  const Field& f = *plan.field;
  size_t rows = plan.length;
  FieldType t = f.Type();
  bool nullable = Nullable(t);
  VisitElementType(t, [&](auto zero) {
    using T = decltype(zero);
    const internal::Store<T>* values;
    if (nullable) {
      const auto& v = static_cast<const NullableVector<T>&>(*f.vector());
      values = &v.Values();
      // The same condition as in the plan; a bitmap written without being planned would shift
      // every later buffer.
      if (plan.validity_len > 0) {
        AppendBitmap(out, v.Validity().data(), rows);
        PadTo8(out, body_start);
      }
    } else {
      values = &static_cast<const PlainVector<T>&>(*f.vector()).Storage();
    }
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
      int32_t buf[1024];
      size_t used = 0;
      // The running end of the text so far. It cannot overflow, because PlanColumn has refused
      // columns whose total exceeds an int32.
      int32_t pos = 0;
      // The extra first offset. Rows of 3, 0 and 4 bytes then give 0, 3, 3, 7.
      buf[used++] = 0;
      for (size_t i = 0; i < rows; i++) {
        pos += static_cast<int32_t>(Bytes((*values)[i]).size());
        buf[used++] = pos;
        if (used == 1024) {
          out->append(reinterpret_cast<const char*>(buf), used * 4);
          used = 0;
        }
      }
      // Writes what is left over, which may be nothing if the last row just filled the buffer.
      out->append(reinterpret_cast<const char*>(buf), used * 4);
      PadTo8(out, body_start);
      for (size_t i = 0; i < rows; i++) out->append(Bytes((*values)[i]));
    } else if constexpr (std::is_same_v<T, bool>) {
      // Relies on bools being stored one per byte, as AppendBitmap reads the storage as bytes of 0
      // or 1.
      AppendBitmap(out, reinterpret_cast<const uint8_t*>(values->data()), rows);
    } else {
      out->append(reinterpret_cast<const char*>(values->data()), rows * sizeof(T));
    }
    PadTo8(out, body_start);
  });
}

}  // namespace

std::string ArrowType::String() const {
  switch (id) {
    case ArrowTypeID::kInt:
      return std::string(is_signed ? "Int" : "UInt") + std::to_string(bit_width);
    case ArrowTypeID::kFloatingPoint:
      return "Float" + std::to_string(bit_width);
    case ArrowTypeID::kUtf8:
      return "Utf8";
    case ArrowTypeID::kBinary:
      return "Binary";
    case ArrowTypeID::kBool:
      return "Bool";
    case ArrowTypeID::kTimestamp:
      return "Timestamp(ns)";
  }
  return "";
}

// Nullable and plain types give the same Arrow type; nullability is recorded in ArrowField
// instead.
base::Result<ArrowType> ArrowTypeOf(FieldType t) {
  if (!ValidFieldType(t)) {
    return Error::New("unsupported field type for Arrow: " + FieldTypeString(t));
  }
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
      return ArrowType{ArrowTypeID::kInt, 8, true};
    case FieldType::kInt16:
      return ArrowType{ArrowTypeID::kInt, 16, true};
    case FieldType::kInt32:
      return ArrowType{ArrowTypeID::kInt, 32, true};
    case FieldType::kInt64:
      return ArrowType{ArrowTypeID::kInt, 64, true};
    case FieldType::kUint8:
      return ArrowType{ArrowTypeID::kInt, 8, false};
    case FieldType::kUint16:
      return ArrowType{ArrowTypeID::kInt, 16, false};
    case FieldType::kUint32:
      return ArrowType{ArrowTypeID::kInt, 32, false};
    case FieldType::kUint64:
      return ArrowType{ArrowTypeID::kInt, 64, false};
    case FieldType::kFloat32:
      return ArrowType{ArrowTypeID::kFloatingPoint, 32, true};
    case FieldType::kFloat64:
      return ArrowType{ArrowTypeID::kFloatingPoint, 64, true};
    case FieldType::kString:
      return ArrowType{ArrowTypeID::kUtf8, 0, false};
    case FieldType::kBool:
      return ArrowType{ArrowTypeID::kBool, 0, false};
    case FieldType::kTime:
      return ArrowType{ArrowTypeID::kTimestamp, 64, true};
    case FieldType::kJSON:
      return ArrowType{ArrowTypeID::kBinary, 0, false};
    default:
      // Any valid type without a case above ends up here, so a newly added field type needs its
      // own case or it is written as UInt16.
      return ArrowType{ArrowTypeID::kInt, 16, false};  // enum
  }
}

base::Result<ArrowTable> FrameToArrowTable(const Frame& frame) {
  // A frame whose row count cannot be determined fails here, before any schema is built.
  TARNIX_ASSIGN_OR_RETURN(size_t rows, frame.RowLen());
  ArrowTable table;
  table.frame = &frame;
  table.rows = rows;
  table.schema.fields.reserve(frame.fields.size());
  for (const auto& f : frame.fields) {
    ArrowField af;
    af.name = f->name;
    TARNIX_ASSIGN_OR_RETURN(af.type, ArrowTypeOf(f->Type()));
    af.nullable = f->Nullable();
    // Config, labels and tstype are added in this order to keep the keys ascending, as are meta,
    // name and refId below.
    if (f->config) {
      std::string cfg;
      TARNIX_RETURN_IF_ERROR(f->config->AppendJSON(cfg));
      af.metadata.emplace_back("config", std::move(cfg));
    }
    if (f->labels) af.metadata.emplace_back("labels", f->labels->ToJSON());
    // Written for every field; the reader needs it to tell an enum from a uint16.
    af.metadata.emplace_back("tstype", std::string(TSType(f->Type())));
    table.schema.fields.push_back(std::move(af));
  }
  if (frame.meta) {
    std::string meta;
    TARNIX_RETURN_IF_ERROR(frame.meta->AppendJSON(meta));
    table.schema.metadata.emplace_back("meta", std::move(meta));
  }
  table.schema.metadata.emplace_back("name", frame.name);
  table.schema.metadata.emplace_back("refId", frame.ref_id);
  return table;
}

size_t EstimateArrowSize(const Frame& frame) {
  // The fixed numbers in this function are allowances, not measured sizes. Too low an estimate
  // costs a reallocation and nothing else.
  size_t n = 1024;
  size_t rows = frame.Rows();
  n += frame.name.size() + frame.ref_id.size();
  if (frame.meta) n += 4096 + frame.meta->notices.size() * 256;
  for (const auto& f : frame.fields) {
    if (!f) continue;
    // Names and labels count twice because the schema is written both as a message and in the
    // footer.
    n += 512 + 2 * f->name.size();
    if (f->labels) {
      for (const auto& [k, v] : *f->labels) n += 2 * (k.size() + v.size()) + 8;
    }
    if (f->config) n += 1024;
    FieldType t = f->Type();
    // PlanColumn would read rows elements from the vector, so a column of another length is
    // skipped. Reporting errors is left to MarshalArrow.
    if (!ValidFieldType(t) || f->Len() != rows) continue;
    ColumnPlan plan;
    if (!PlanColumn(*f, rows, &plan).ok()) continue;
    // Counts a bitmap for every column, needed or not: 100 rows add Align8(13) = 16 bytes.
    n += Align8((rows + 7) / 8) + Align8(plan.offsets_len) + Align8(plan.values_len);
  }
  return n;
}

Error MarshalArrow(const Frame& frame, std::string* out) {
  TARNIX_ASSIGN_OR_RETURN(ArrowTable table, FrameToArrowTable(frame));
  std::vector<ColumnPlan> plans(frame.fields.size());
  for (size_t i = 0; i < frame.fields.size(); i++) {
    // All columns are planned before anything is appended, so an oversized text column leaves *out
    // untouched.
    TARNIX_RETURN_IF_ERROR(PlanColumn(*frame.fields[i], table.rows, &plans[i]));
  }

  // Schema message.
  Builder sb;
  {
    Offset schema = BuildSchema(sb, table.schema);
    sb.StartTable();
    sb.AddScalar<int64_t>(fmt::message::kBodyLength, 0);
    sb.AddOffset(fmt::message::kHeader, schema);
    sb.AddScalar<int16_t>(fmt::message::kVersion, fmt::kMetadataV5);
    sb.AddScalar<uint8_t>(fmt::message::kHeaderType, fmt::kHeaderSchema);
    sb.Finish(sb.EndTable());
  }

  // Record batch message.
  Builder rb(512 + plans.size() * 64);
  size_t body_len = 0;
  // A frame without rows gets no record batch; its schema alone describes it.
  if (table.rows > 0) {
    std::vector<fmt::FieldNode> nodes;
    std::vector<fmt::Buffer> buffers;
    for (const ColumnPlan& p : plans) {
      nodes.push_back({static_cast<int64_t>(p.length), static_cast<int64_t>(p.null_count)});
      // Listed even with length 0, since readers expect a validity entry for each column. With 10
      // rows of nullable int64 and 2 nulls, validity is 2 bytes at 0, values are 80 bytes at 8,
      // and the next column starts at 88.
      buffers.push_back({static_cast<int64_t>(body_len), static_cast<int64_t>(p.validity_len)});
      body_len += Align8(p.validity_len);
      if (p.has_offsets) {
        buffers.push_back({static_cast<int64_t>(body_len), static_cast<int64_t>(p.offsets_len)});
        body_len += Align8(p.offsets_len);
      }
      buffers.push_back({static_cast<int64_t>(body_len), static_cast<int64_t>(p.values_len)});
      body_len += Align8(p.values_len);
    }
    Offset nv = rb.CreateStructVector(nodes.data(), nodes.size(), sizeof(fmt::FieldNode), 8);
    Offset bv = rb.CreateStructVector(buffers.data(), buffers.size(), sizeof(fmt::Buffer), 8);
    rb.StartTable();
    rb.AddScalar<int64_t>(fmt::recordbatch::kLength, static_cast<int64_t>(table.rows));
    rb.AddOffset(fmt::recordbatch::kNodes, nv);
    rb.AddOffset(fmt::recordbatch::kBuffers, bv);
    Offset batch = rb.EndTable();
    rb.StartTable();
    rb.AddScalar<int64_t>(fmt::message::kBodyLength, static_cast<int64_t>(body_len));
    rb.AddOffset(fmt::message::kHeader, batch);
    rb.AddScalar<int16_t>(fmt::message::kVersion, fmt::kMetadataV5);
    rb.AddScalar<uint8_t>(fmt::message::kHeaderType, fmt::kHeaderRecordBatch);
    rb.Finish(rb.EndTable());
  }

  // Footer.
  Builder fb;
  const size_t start = out->size();
  // Must equal what AppendMessage writes for sb. A schema flatbuffer of 100 bytes takes 112, which
  // puts the batch at 8 + 112 = 120.
  size_t schema_len = Align8(sb.Size() + 8);
  size_t batch_offset = 8 + schema_len;
  fmt::Block block{static_cast<int64_t>(batch_offset), static_cast<int32_t>(Align8(rb.Size() + 8)),
                   0, static_cast<int64_t>(body_len)};
  {
    Offset schema = BuildSchema(fb, table.schema);
    Offset dicts = fb.CreateStructVector(nullptr, 0, sizeof(fmt::Block), 8);
    // The block is filled in even for a frame without rows, but then zero entries are taken from
    // it.
    Offset batches = fb.CreateStructVector(&block, table.rows > 0 ? 1 : 0, sizeof(fmt::Block), 8);
    fb.StartTable();
    fb.AddOffset(fmt::footer::kSchema, schema);
    fb.AddOffset(fmt::footer::kDictionaries, dicts);
    fb.AddOffset(fmt::footer::kRecordBatches, batches);
    fb.AddScalar<int16_t>(fmt::footer::kVersion, fmt::kMetadataV5);
    fb.Finish(fb.EndTable());
  }

  // In file order: magic with padding, schema message, batch with its body, end marker, footer,
  // footer length, closing magic.
  size_t total = 8 + schema_len + (table.rows > 0 ? Align8(rb.Size() + 8) + body_len : 0) + 8 +
                 fb.Size() + 4 + 6;
  out->reserve(start + total);
  out->append(fmt::kMagic, 6);
  // Brings the first message to offset 8, in line with batch_offset.
  out->append(2, '\0');
  AppendMessage(out, sb);
  if (table.rows > 0) {
    AppendMessage(out, rb);
    size_t body_start = out->size();
    // The same order of plans as in the buffer list above; the listed offsets are right only while
    // the two loops agree.
    for (const ColumnPlan& p : plans) AppendColumn(out, p, body_start);
  }
  // A continuation word with length 0 marks the end of the messages.
  uint32_t eos[2] = {fmt::kContinuation, 0};
  out->append(reinterpret_cast<const char*>(eos), 8);
  out->append(reinterpret_cast<const char*>(fb.Data()), fb.Size());
  // Placed directly behind the footer, so a reader can work back from the end of the file to where
  // the footer starts.
  int32_t footer_len = static_cast<int32_t>(fb.Size());
  out->append(reinterpret_cast<const char*>(&footer_len), 4);
  out->append(fmt::kMagic, 6);
  return {};
}

base::Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  out.reserve(EstimateArrowSize(frame));
  TARNIX_RETURN_IF_ERROR(MarshalArrow(frame, &out));
  return out;
}

base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const FrameSharedPtr& f : frames) {
    if (!f) return Error::New("frame can not be nil");
    TARNIX_ASSIGN_OR_RETURN(std::string bytes, MarshalArrow(*f));
    out.push_back(std::move(bytes));
  }
  return out;
}

// The data:: prefix is needed, as the plain name would find this member and not the free function.
base::Result<std::string> Frame::MarshalArrow() const { return data::MarshalArrow(*this); }

}  // namespace tarnix::data
