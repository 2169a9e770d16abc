// A bounded job runner: runs n jobs, at most `limit` at once, on workers that all finish before
// RunJobs returns. Workers take the next job index from a shared counter and stop when the
// context ends, so jobs not started by then never run. Thread-safe: each call owns its workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace tarnix::prometheus::querydata {

// A job: given the runner's shared context and its index. A returned error stops the other
// workers (they finish their current job and start no more).
using JobFunc = std::function<base::Error(const base::Context& ctx, size_t index)>;

// n = 0 runs nothing; n = 1 runs the job on the calling thread with a cancellable child of
// `ctx`; otherwise min(n, limit) workers run (limit <= 0 means n). Returns the first job error,
// or the context's error when it ended before every job started. An exception thrown by a job
// is rethrown on the calling thread after every worker has finished.
base::Error RunJobs(const base::Context& ctx, size_t n, int64_t limit, const JobFunc& job);

}  // namespace tarnix::prometheus::querydata
