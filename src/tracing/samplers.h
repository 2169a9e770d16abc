// Samplers: always on/off, trace-ID ratio, parent-based, the rate limiter and the Jaeger remote
// sampler that polls a sampling server for its strategy. All are safe for concurrent use; the
// rate limiter decides under its mutex, the remote sampler swaps strategies under a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/result.h"
#include "tracing/sdk.h"

namespace tarnix::tracing {

SamplerSharedPtr AlwaysOnSampler();
SamplerSharedPtr AlwaysOffSampler();
// Samples a trace when the lower 8 bytes of its ID (shifted right by one) fall below
// ratio * 2^63; ratio >= 1 samples everything, ratio <= 0 nothing.
SamplerSharedPtr TraceIDRatioBasedSampler(double ratio);
// Follows the parent's sampled flag (local and remote parents alike); `root` decides for root
// spans.
SamplerSharedPtr ParentBasedSampler(SamplerSharedPtr root);

using Clock = std::function<base::Time()>;

// Admits at most `rps` spans per second on average, with bursts up to max(rps, 1).
class RateLimitingSampler : public Sampler {
 public:
  explicit RateLimitingSampler(double rps, Clock clock = nullptr);
  SamplingResult ShouldSample(const SamplingParameters& params) override;
  std::string Description() const override { return description_; }
  // One decision of the limiter itself (true: admit).
  bool CheckCredit();

 private:
  Clock clock_;
  std::mutex mu_;
  double rps_;
  double balance_;
  double max_balance_;
  base::Time last_tick_;
  std::string description_;
};

// Settings of the Jaeger remote sampler.
struct RemoteSamplerOptions {
  std::string service_name;
  // The sampling server's strategy URL; "?service=<name>" is appended.
  std::string url;
  // Used until the first strategy arrives.
  SamplerSharedPtr initial_sampler;
  std::chrono::milliseconds polling_interval{std::chrono::minutes(1)};
  // Most per-operation samplers kept.
  int max_operations = 256;
  // Fetches a URL's body; default: libcurl GET with a 10-second limit. Replaceable for tests.
  std::function<base::Result<std::string>(const std::string& url)> fetch;
};

// The sampler of a strategy document (the published Jaeger sampling-strategy JSON: probabilistic,
// rate limiting, or per operation with a guaranteed lower bound rate).
base::Result<SamplerSharedPtr> SamplerFromJaegerStrategy(std::string_view json, int max_operations);

// Polls the sampling server in a background thread; decides with the latest strategy.
class RemoteSampler : public Sampler {
 public:
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;
  SamplingResult ShouldSample(const SamplingParameters& params) override;
  std::string Description() const override;
  void Shutdown() override;
  // Fetches the strategy once now (the poller also calls it). Returns the fetch/parse error.
  base::Error UpdateOnce();

 private:
  void Poll();

  RemoteSamplerOptions options_;
  mutable std::mutex mu_;
  SamplerSharedPtr current_;
  std::string last_strategy_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

// GET `url` with libcurl (10-second limit); the body of a 200 reply.
base::Result<std::string> CurlGet(const std::string& url);

}  // namespace tarnix::tracing
