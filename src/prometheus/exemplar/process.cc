/*
 * Splits a reply's frames in one pass: exemplar frames are broken up into single exemplars for the
 * sampler, while the rest go to the framer untouched. Label names are tracked along the way, so
 * the columns are known once the loop ends. The framer then samples and builds the combined frame,
 * which carries the metadata and refId of the last exemplar frame.
 */
#include "prometheus/exemplar/process.h"

#include <chrono>
#include <cmath>

#include "prometheus/exemplar/framer.h"
#include "prometheus/exemplar/standard_deviation_sampler.h"
#include "tracing/setup.h"

namespace tarnix::prometheus::exemplar {

namespace {

// Whether the frame's custom metadata names it an exemplar frame.
bool IsExemplarFrame(const data::Frame& frame) {
  if (!frame.meta || !frame.meta->custom.is_object()) return false;
  auto it = frame.meta->custom.find("resultType");
  return it != frame.meta->custom.end() && it->is_string() && it->get<std::string>() == "exemplar";
}

// The bucket width: the interval configured on the time field, in whole milliseconds.
base::Duration StepOf(const data::Field& time_field) {
  if (!time_field.config) return base::Duration(0);
  double ms = std::trunc(time_field.config->interval);
  // The negated test also rejects NaN, and an interval of 0.5 ms has already been truncated to 0.
  // The upper bound keeps the nanosecond count in 64 signed bits: 9.2e12 ms is 9.2e18 ns, just
  // under the limit of about 9.22e18.
  if (!(ms > 0) || ms > 9.2e12) return base::Duration(0);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

base::Result<data::Frames> ProcessExemplars(const base::Context& ctx, const models::Query& query,
                                            data::Frames frames,
                                            const SamplerFactory& new_sampler) {
  (void)query;
  auto [span_ctx, span] =
      tracing::DefaultTracer()->Start(ctx, "datasource.prometheus.processExemplars");
  (void)span_ctx;
  Framer framer(new_sampler ? new_sampler() : NewStandardDeviationSampler(), NewLabelTracker());

  for (data::FrameSharedPtr& frame : frames) {
    // An exemplar frame holds at least a time and a value column; one of another shape (never
    // made by the converter) passes through like any other frame.
    if (!frame || !IsExemplarFrame(*frame) || frame->fields.size() < 2 || !frame->fields[0] ||
        !frame->fields[1] || frame->fields[0]->Type() != data::FieldType::kTime ||
        frame->fields[1]->Type() != data::FieldType::kFloat64) {
      framer.AddFrame(std::move(frame));
      continue;
    }
    framer.SetSource(frame->meta, frame->ref_id);
    const data::Field& time_field = *frame->fields[0];
    const data::Field& value_field = *frame->fields[1];
    // The step must be set before this frame's exemplars are added, because the standard sampler
    // picks the bucket inside Add.
    framer.sampler().SetStep(StepOf(time_field));

    auto series_labels = std::make_shared<const data::Labels>(
        value_field.labels ? *value_field.labels : data::Labels{});
    framer.tracker().Add(*series_labels);
    auto columns = std::make_shared<ExemplarColumns>();
    // The fields gathered below are raw pointers into this frame, so the shared reference must
    // live as long as the exemplars that use them.
    columns->frame = frame;
    for (size_t i = 2; i < frame->fields.size(); i++) {
      if (frame->fields[i]) columns->fields.push_back(frame->fields[i].get());
    }
    framer.tracker().AddFields(columns->fields);
    ExemplarColumnsConstSharedPtr shared_columns = std::move(columns);

    const auto& times = time_field.Values<base::Time>();
    const auto& values = value_field.Values<double>();
    // Columns of unequal length are read only as far as both have a row.
    size_t rows = std::min(times.Len(), values.Len());
    for (size_t i = 0; i < rows; i++) {
      Exemplar e;
      e.series_labels = series_labels;
      e.fields = shared_columns;
      e.row_idx = i;
      e.value = values[i];
      e.timestamp = times[i];
      framer.sampler().Add(std::move(e));
    }
  }
  auto result = framer.Frames();
  span->End();
  return result;
}

}  // namespace tarnix::prometheus::exemplar
