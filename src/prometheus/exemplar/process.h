// Exemplar processing of a decoded reply: every exemplar frame is taken out of the frame list,
// its exemplars are sampled, and one combined "exemplar" frame is appended after the frames of
// other kinds, which pass through unchanged. Each call owns its sampler and tracker, so calls
// for different replies may run concurrently.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "prometheus/exemplar/sampler.h"
#include "prometheus/models/query.h"

namespace tarnix::prometheus::exemplar {

// Runs under the trace span "datasource.prometheus.processExemplars" (a child of the span in
// `ctx`, made by the default tracer). The step of the buckets is the interval configured on the
// first field of each exemplar frame. `new_sampler` makes the sampler of this call (the
// standard-deviation sampler unless given). The error is always empty.
base::Result<data::Frames> ProcessExemplars(const base::Context& ctx, const models::Query& query,
                                            data::Frames frames,
                                            const SamplerFactory& new_sampler = {});

}  // namespace tarnix::prometheus::exemplar
