// The exemplar framer: holds the frames that pass through unchanged, the sampler and label
// tracker fed with the exemplars of a reply, and the metadata and refId of the last exemplar
// frame seen; Frames builds the combined "exemplar" frame from the sample. Not thread-safe:
// one reply's processing on one thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "data/frame.h"
#include "prometheus/exemplar/label_tracker.h"
#include "prometheus/exemplar/sampler.h"

namespace tarnix::prometheus::exemplar {

class Framer {
 public:
  Framer(SamplerPtr sampler, LabelTrackerPtr tracker)
      : sampler_(std::move(sampler)), tracker_(std::move(tracker)) {}

  Sampler& sampler() { return *sampler_; }
  LabelTracker& tracker() { return *tracker_; }
  // Appends a frame that passes through unchanged.
  void AddFrame(data::FrameSharedPtr frame) { frames_.push_back(std::move(frame)); }
  // Remembers the metadata and refId for the combined frame (the last call wins).
  void SetSource(std::optional<data::FrameMeta> meta, std::string ref_id) {
    meta_ = std::move(meta);
    ref_id_ = std::move(ref_id);
  }

  // Samples and resets the sampler; returns the frames passed through followed, when anything
  // was sampled, by one frame named "exemplar": "Time", "Value" and one text column per tracked
  // label name. The error is always empty.
  base::Result<data::Frames> Frames();

 private:
  data::Frames frames_;
  SamplerPtr sampler_;
  LabelTrackerPtr tracker_;
  std::optional<data::FrameMeta> meta_;
  std::string ref_id_;
};

}  // namespace tarnix::prometheus::exemplar
