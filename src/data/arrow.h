// Arrow IPC file encoding of frames (the random-access "ARROW1" format: schema, at most one
// record batch, footer; little-endian, uncompressed, 8-byte aligned buffers) and a reader for
// the same subset. The frame's name, refId and metadata travel as schema metadata ("meta",
// "name", "refId"); each field's config, labels and tstype as field metadata. Pure functions
// over a frame that no other task is modifying; thread-safe otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/frame.h"

namespace tarnix::data {

// The Arrow types the encoder writes.
enum class ArrowTypeID { kInt, kFloatingPoint, kUtf8, kBinary, kBool, kTimestamp };

struct ArrowType {
  ArrowTypeID id = ArrowTypeID::kInt;
  int bit_width = 0;       // kInt: 8, 16, 32, 64; kFloatingPoint: 32 or 64
  bool is_signed = false;  // kInt
  // "Int64", "UInt16", "Float64", "Utf8", "Binary", "Bool", "Timestamp(ns)".
  std::string String() const;
};

using ArrowMetadata = std::vector<std::pair<std::string, std::string>>;

struct ArrowField {
  std::string name;
  ArrowType type;
  bool nullable = false;
  ArrowMetadata metadata;  // ascending keys: "config", "labels", "tstype"
};

struct ArrowSchema {
  std::vector<ArrowField> fields;
  ArrowMetadata metadata;  // ascending keys: "meta", "name", "refId"
};

// The Arrow form of a frame: its schema and the common row count; the columns are the
// frame's vectors, each written as one contiguous array. Valid while the frame lives.
struct ArrowTable {
  ArrowSchema schema;
  const Frame* frame = nullptr;
  size_t rows = 0;
};

// The Arrow type of a field type ("unsupported" types fail).
base::Result<ArrowType> ArrowTypeOf(FieldType t);

// Checks the row count and builds the schema with its metadata texts. Fails with RowLen's
// errors and metadata JSON errors.
base::Result<ArrowTable> FrameToArrowTable(const Frame& frame);

// Appends the Arrow IPC file of the frame to *out. Nothing is appended on failure.
base::Error MarshalArrow(const Frame& frame, std::string* out);
base::Result<std::string> MarshalArrow(const Frame& frame);
// One byte string per frame; the first failing frame aborts ("frame can not be nil" for a
// missing one).
base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

// An upper estimate of the encoded size of a frame (to reserve once).
size_t EstimateArrowSize(const Frame& frame);

// Reads an Arrow IPC file of the kind MarshalArrow writes (the integer, float, Utf8, Binary,
// Bool and Timestamp types; several record batches are concatenated). Malformed or other
// input fails with an error.
base::Result<Frame> UnmarshalArrow(std::string_view bytes);
// The schema only.
base::Result<ArrowSchema> ReadArrowSchema(std::string_view bytes);

}  // namespace tarnix::data
