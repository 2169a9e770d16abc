/*
 * Runs `n` indexed jobs on a bounded set of threads, the caller's included, and returns once all
 * of them have stopped. Workers draw indices from one atomic counter; the first failure cancels
 * the shared context, which keeps further jobs from starting.
 */
#include "prometheus/querydata/runner.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::prometheus::querydata {

base::Error RunJobs(const base::Context& ctx, size_t n, int64_t limit, const JobFunc& job) {
  if (n == 0) return {};
  // A single job runs on the caller without a prior check, so it starts even if the context has
  // already ended.
  if (n == 1) {
    auto [child, cancel] = ctx.WithCancel();
    base::Error err;
    try {
      err = job(child, 0);
    } catch (...) {
      cancel();
      throw;
    }
    cancel();
    return err;
  }
  // For n = 5, a limit of 2 gives 2 workers, while 10 or 0 gives 5.
  size_t workers = (limit <= 0 || static_cast<size_t>(limit) > n) ? n : static_cast<size_t>(limit);
  auto [shared, cancel] = ctx.WithCancel();
  std::atomic<int64_t> counter{-1};
  std::mutex mu;
  base::Error first;             // Guarded by mu.
  std::exception_ptr exception;  // Guarded by mu.
  auto fail = [&](base::Error err, std::exception_ptr ex) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ex && !exception) exception = ex;
      if (!err.ok() && first.ok()) first = std::move(err);
    }
    // Called after the lock is released, so nothing triggered by the cancellation runs under `mu`.
    cancel();
  };
  auto worker = [&, shared = shared] {
    for (;;) {
      if (shared.Done()) {
        fail(shared.Err(), nullptr);
        return;
      }
      int64_t idx = counter.fetch_add(1) + 1;
      if (idx >= static_cast<int64_t>(n)) return;
      try {
        base::Error err = job(shared, static_cast<size_t>(idx));
        if (!err.ok()) {
          fail(std::move(err), nullptr);
          return;
        }
      } catch (...) {
        fail({}, std::current_exception());
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t i = 0; i + 1 < workers; ++i) threads.emplace_back(worker);
  worker();  // the calling thread is one of the workers
  // After the joins, `exception` and `first` can be read without the lock.
  for (auto& t : threads) t.join();
  cancel();
  if (exception) std::rethrow_exception(exception);
  return first;
}

}  // namespace tarnix::prometheus::querydata
