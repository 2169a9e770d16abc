/*
 * Runs row edits, row and schema queries and copies over a table stored as separate columns. The
 * row edits walk `fields` in order and reach each column through F, which panics on a bad index or
 * an absent column. Calls that take a row of values first compare its width with the number of
 * columns, so a mismatch changes nothing. RowLen reports absent or uneven columns as an error, and
 * FilterRowsByField depends on that check before it dereferences columns directly.
 */
#include "data/frame.h"

#include "base/format.h"

namespace tarnix::data {

std::string TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::kNot:
      return "not";
    case TimeSeriesType::kLong:
      return "long";
    case TimeSeriesType::kWide:
      return "wide";
  }
  return "";
}

// A null entry panics just like a bad index, so callers can use the returned reference without a
// check of their own.
const Field& Frame::F(size_t i) const {
  if (i >= fields.size()) internal::PanicIndex(i, fields.size());
  if (!fields[i]) base::ThrowPanic(base::Sprintf("frame's field at index %v is nil", i));
  return *fields[i];
}

// Shares the const overload's checks. Casting const away is allowed because the Field behind the
// unique_ptr is not itself const.
Field& Frame::F(size_t i) { return const_cast<Field&>(static_cast<const Frame*>(this)->F(i)); }

void Frame::CheckRowValues(const std::vector<Value>& values) const {
  if (values.size() != fields.size()) {
    base::ThrowPanic(base::Sprintf("row has %d values but the frame has %d fields", values.size(),
                                   fields.size()));
  }
}

void Frame::AppendRow(const std::vector<Value>& values) {
  CheckRowValues(values);
  for (size_t i = 0; i < values.size(); i++) F(i).Append(values[i]);
}

void Frame::InsertRow(size_t row, const std::vector<Value>& values) {
  CheckRowValues(values);
  for (size_t i = 0; i < values.size(); i++) F(i).Insert(row, values[i]);
}

void Frame::SetRow(size_t row, const std::vector<Value>& values) {
  CheckRowValues(values);
  for (size_t i = 0; i < values.size(); i++) F(i).Set(row, values[i]);
}

void Frame::DeleteRow(size_t row) {
  for (size_t i = 0; i < fields.size(); i++) F(i).Delete(row);
}

std::vector<Value> Frame::RowCopy(size_t row) const {
  std::vector<Value> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); i++) out.push_back(F(i).CopyAt(row));
  return out;
}

// Looks at the first column only and never fails; use RowLen where the columns may differ in
// length.
size_t Frame::Rows() const {
  if (fields.empty() || !fields[0] || !fields[0]->vector()) return 0;
  return fields[0]->Len();
}

base::Result<size_t> Frame::RowLen() const {
  if (fields.empty()) return size_t{0};
  size_t first = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    if (!fields[i] || !fields[i]->vector()) {
      return base::Error::New(base::Sprintf("frame's field at index %v is nil", i));
    }
    size_t n = fields[i]->Len();
    if (i == 0) {
      first = n;
    } else if (n != first) {
      return base::Error::New(base::Sprintf(
          "frame has different field lengths, field 0 is len %v but field %v is len %v", first, i,
          n));
    }
  }
  return first;
}

void Frame::Extend(size_t n) {
  for (size_t i = 0; i < fields.size(); i++) F(i).Extend(n);
}

// Skips absent columns, whereas Extend and Clear go through F and panic on a null one.
void Frame::SetRowCapacity(size_t n) {
  for (auto& f : fields) {
    if (f && f->vector()) f->Grow(n);
  }
}

void Frame::Clear() {
  for (size_t i = 0; i < fields.size(); i++) F(i).Clear();
}

Frame Frame::EmptyCopy() const {
  Frame out(name);
  out.ref_id = ref_id;
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = F(i);
    out.fields.push_back(
        std::make_unique<Field>(f.name, f.labels, f.vector() ? f.vector()->EmptyCopy() : nullptr));
  }
  return out;
}

base::Result<Frame> Frame::FilterRowsByField(
    size_t field_idx, const std::function<base::Result<bool>(const Value&)>& pred) const {
  TARNIX_ASSIGN_OR_RETURN(size_t rows, RowLen());
  Frame out = EmptyCopy();
  // Resolved even when there are no rows, so a bad `field_idx` panics on an empty frame too.
  const Field& key = F(field_idx);
  for (size_t r = 0; r < rows; r++) {
    TARNIX_ASSIGN_OR_RETURN(bool keep, pred(key.At(r)));
    if (!keep) continue;
    for (size_t i = 0; i < fields.size(); i++) {
      // Source and target vectors have the same element type because EmptyCopy derived one from
      // the other. RowLen has already ruled out null fields and vectors.
      out.fields[i]->vector()->AppendFrom(*fields[i]->vector(), r);
    }
  }
  return out;
}

// The pointer is mutable although the method is const, and the frame keeps ownership of the field.
std::pair<Field*, int> Frame::FieldByName(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i] && fields[i]->name == n) return {fields[i].get(), static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::vector<int> Frame::TypeIndices(const std::vector<FieldType>& types) const {
  std::vector<int> out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (!fields[i]) continue;
    for (FieldType t : types) {
      if (fields[i]->Type() == t) {
        out.push_back(static_cast<int>(i));
        // Stops at the first match, so a type listed twice does not yield the index twice.
        break;
      }
    }
  }
  return out;
}

base::Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  if (names.size() != fields.size()) {
    return base::Error::New(base::Sprintf(
        "can not set field names, number of names %v does not match frame field length %v",
        names.size(), fields.size()));
  }
  for (size_t i = 0; i < names.size(); i++) F(i).name = names[i];
  return {};
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  if (!meta) meta.emplace();
  meta->notices.insert(meta->notices.end(), notices.begin(), notices.end());
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!meta) return {};
  return {meta->type, meta->type_version};
}

// Without a time column the result keeps its defaults, so `time_index` 0 means something only when
// `type` is not kNot.
data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  if (fields.empty()) return s;
  std::vector<int> times = TypeIndices({FieldType::kTime, FieldType::kNullableTime});
  if (times.empty()) return s;
  // The first time column is the index; later ones fall through to the value columns below.
  s.time_index = times[0];
  s.time_is_nullable = fields[times[0]]->Type() == FieldType::kNullableTime;
  for (size_t i = 0; i < fields.size(); i++) {
    // An absent field counts as kUnknown and therefore lands among the value columns.
    FieldType t = fields[i] ? fields[i]->Type() : FieldType::kUnknown;
    if (static_cast<int>(i) == s.time_index) continue;
    if (t == FieldType::kString || t == FieldType::kNullableString || t == FieldType::kBool ||
        t == FieldType::kNullableBool) {
      s.factor_indices.push_back(static_cast<int>(i));
    } else {
      s.value_indices.push_back(static_cast<int>(i));
    }
  }
  // For example, time + float64 is kWide, time + string + float64 is kLong, and time + string
  // stays kNot because it has no value column.
  if (!s.value_indices.empty()) {
    s.type = s.factor_indices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  }
  return s;
}

Frame Frame::Clone() const {
  Frame out(name);
  out.ref_id = ref_id;
  out.meta = meta;
  for (const auto& f : fields) out.fields.push_back(f ? f->Clone() : nullptr);
  return out;
}

}  // namespace tarnix::data
