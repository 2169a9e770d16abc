// Data frames: a named table of fields (columns) with a refId and optional metadata, the row
// operations over all fields, and the time series schema of a frame. A frame owns its fields.
// Frames are passed around as shared pointers (`Frames`); they are not thread-safe while being
// built and are read-only once handed to an encoder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/field.h"
#include "data/frame_meta.h"

namespace tarnix::data {

enum class TimeSeriesType : int { kNot = 0, kLong = 1, kWide = 2 };
// "not", "long", "wide".
std::string TimeSeriesTypeString(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType type = TimeSeriesType::kNot;
  int time_index = 0;
  bool time_is_nullable = false;
  std::vector<int> value_indices;
  std::vector<int> factor_indices;
};

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name) : name(std::move(name)) {}
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;

  std::string name;
  // The columns; an entry may be null (encoders then fail).
  std::vector<std::unique_ptr<Field>> fields;
  std::string ref_id;
  std::optional<FrameMeta> meta;

  // ---- row operations: value i goes to field i; the count must match the field count
  void AppendRow(const std::vector<Value>& values);
  template <class... V>
  void AppendRowValues(V&&... v) {
    AppendRow(std::vector<Value>{Value(std::forward<V>(v))...});
  }
  void InsertRow(size_t row, const std::vector<Value>& values);
  void SetRow(size_t row, const std::vector<Value>& values);
  void DeleteRow(size_t row);
  std::vector<Value> RowCopy(size_t row) const;
  // Length of the first field; 0 without fields or when the first field has no vector.
  size_t Rows() const;
  // The common length of all fields (0 without fields); fails for an absent field or vector
  // and for unequal lengths.
  base::Result<size_t> RowLen() const;

  // ---- cell operations on field `field_idx`
  Value At(size_t field_idx, size_t row) const { return F(field_idx).At(row); }
  bool NilAt(size_t field_idx, size_t row) const { return F(field_idx).NilAt(row); }
  Value CopyAt(size_t field_idx, size_t row) const { return F(field_idx).CopyAt(row); }
  std::pair<Value, bool> ConcreteAt(size_t field_idx, size_t row) const {
    return F(field_idx).ConcreteAt(row);
  }
  void Set(size_t field_idx, size_t row, const Value& v) { F(field_idx).Set(row, v); }
  void SetConcrete(size_t field_idx, size_t row, const Value& v) {
    F(field_idx).SetConcrete(row, v);
  }
  base::Result<double> FloatAt(size_t field_idx, size_t row) const {
    return F(field_idx).FloatAt(row);
  }

  void Extend(size_t n);
  // Grow(n) on every present field.
  void SetRowCapacity(size_t n);
  void Clear();

  // Same name and refId; per field an empty field of the same type, name and labels. No
  // metadata, no configs.
  Frame EmptyCopy() const;
  // EmptyCopy plus the rows whose value in `field_idx` satisfies `pred`.
  base::Result<Frame> FilterRowsByField(
      size_t field_idx, const std::function<base::Result<bool>(const Value&)>& pred) const;
  // The first field named `name` and its index, or {nullptr, -1}.
  std::pair<Field*, int> FieldByName(std::string_view name) const;
  // Indices of the fields whose type is one of `types`.
  std::vector<int> TypeIndices(const std::vector<FieldType>& types) const;
  // Renames the fields in order; fails and changes nothing when the count differs.
  base::Error SetFieldNames(const std::vector<std::string>& names);
  Frame& SetMeta(FrameMeta m) {
    meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string id) {
    ref_id = std::move(id);
    return *this;
  }
  // Creates the metadata if absent and appends the notices.
  void AppendNotices(const std::vector<Notice>& notices);
  // The frame type and version from the metadata (empty values without metadata).
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  data::TimeSeriesSchema TimeSeriesSchema() const;

  // A deep copy.
  Frame Clone() const;

  // The Arrow IPC file of the frame and the JSON frame document (schema and data).
  base::Result<std::string> MarshalArrow() const;
  base::Result<std::string> MarshalJSON() const;

 private:
  const Field& F(size_t i) const;
  Field& F(size_t i);
  void CheckRowValues(const std::vector<Value>& values) const;
};

using FrameSharedPtr = std::shared_ptr<Frame>;
using Frames = std::vector<FrameSharedPtr>;

// A frame with that name and those fields, no refId, no metadata.
template <class... F>
FrameSharedPtr NewFrame(std::string name, F&&... fields) {
  auto frame = std::make_shared<Frame>(std::move(name));
  (frame->fields.push_back(std::forward<F>(fields)), ...);
  return frame;
}
inline FrameSharedPtr NewFrameFromFields(std::string name,
                                         std::vector<std::unique_ptr<Field>> fields) {
  auto frame = std::make_shared<Frame>(std::move(name));
  frame->fields = std::move(fields);
  return frame;
}

}  // namespace tarnix::data
