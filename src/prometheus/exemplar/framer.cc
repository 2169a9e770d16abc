/*
 * Turns the sampled exemplars into one table: a row per exemplar in the order the sampler returned
 * them, and a column per tracked label name. The sampler and tracker must be fully fed before the
 * call, because it resets the sampler and moves the frame list out. When the sample is empty, the
 * passed-through frames are returned alone.
 */
#include "prometheus/exemplar/framer.h"

#include <unordered_map>

#include "data/vector.h"

namespace tarnix::prometheus::exemplar {

base::Result<data::Frames> Framer::Frames() {
  std::vector<Exemplar> sampled = sampler_->Sample();
  sampler_->Reset();
  if (sampled.empty()) return std::move(frames_);

  std::vector<std::string> names = tracker_->GetNames();
  std::unordered_map<std::string, size_t> column_of;
  // The index i ties names, columns and row together, so a label lookup gives the cell to fill
  // directly.
  for (size_t i = 0; i < names.size(); i++) column_of.emplace(names[i], i);

  auto times = std::make_unique<data::PlainVector<base::Time>>();
  auto values = std::make_unique<data::PlainVector<double>>();
  std::vector<std::unique_ptr<data::PlainVector<std::string>>> columns;
  for (size_t i = 0; i < names.size(); i++) {
    columns.push_back(std::make_unique<data::PlainVector<std::string>>());
    columns.back()->Storage().reserve(sampled.size());
  }
  times->Grow(sampled.size());
  values->Grow(sampled.size());

  std::vector<std::string> row(names.size());
  for (const Exemplar& e : sampled) {
    // The row buffer is reused, so without clearing, a label absent from this exemplar would show
    // the previous exemplar's value instead of empty text.
    for (std::string& cell : row) cell.clear();
    if (e.series_labels) {
      for (const auto& [name, value] : *e.series_labels) {
        auto it = column_of.find(name);
        if (it != column_of.end()) row[it->second] = value;
      }
    }
    // An exemplar label overrides a series label of the same name.
    if (e.fields) {
      for (const data::Field* f : e.fields->fields) {
        auto it = column_of.find(f->name);
        // A skipped field leaves the cell as the series labels set it, or empty; its column exists
        // all the same.
        if (it == column_of.end() || f->Type() != data::FieldType::kString ||
            e.row_idx >= f->Len()) {
          continue;
        }
        row[it->second] = f->Values<std::string>()[e.row_idx];
      }
    }
    times->Append(e.timestamp);
    values->Append(e.value);
    for (size_t i = 0; i < names.size(); i++) columns[i]->Append(row[i]);
  }

  auto frame = std::make_shared<data::Frame>("exemplar");
  frame->ref_id = ref_id_;
  frame->meta = meta_;
  frame->fields.push_back(std::make_unique<data::Field>("Time", std::nullopt, std::move(times)));
  frame->fields.push_back(std::make_unique<data::Field>("Value", std::nullopt, std::move(values)));
  for (size_t i = 0; i < names.size(); i++) {
    frame->fields.push_back(
        std::make_unique<data::Field>(names[i], std::nullopt, std::move(columns[i])));
  }
  frames_.push_back(std::move(frame));
  return std::move(frames_);
}

}  // namespace tarnix::prometheus::exemplar
