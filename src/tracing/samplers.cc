/*
 * Decides which spans are kept, either by fixed rules or by strategies fetched from a Jaeger
 * sampling server. Wrapping samplers delegate: the parent-based one asks its root, the
 * per-operation one picks a sampler by span name, and the guaranteed-throughput one backs a ratio
 * with a credit limiter. RemoteSampler's thread fetches a JSON document, SamplerFromJaegerStrategy
 * turns it into a new sampler, and the result replaces current_ under mu_. Deciding threads copy
 * that pointer under the same lock and call the sampler after releasing it, so polling never holds
 * them up for the length of a fetch.
 */
#include "tracing/samplers.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>

#include "base/json.h"

namespace tarnix::tracing {
namespace {

// Samplers pass the parent's trace state on because SdkTracer::Start builds the new span context
// from the result's trace_state, not from the parent. A result without it would cut the state off
// at this span.
std::string ParentTraceState(const base::Context& ctx) {
  return SpanContextFromContext(ctx).trace_state();
}

class FixedSampler : public Sampler {
 public:
  FixedSampler(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r;
    r.decision = on_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
    r.trace_state = ParentTraceState(p.parent_context);
    return r;
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class TraceIDRatioSampler : public Sampler {
 public:
  // Requires 0 <= ratio < 1, which TraceIDRatioBasedSampler ensures; the cast to uint64_t is
  // undefined for negative or NaN input. A ratio of 0.25 gives a bound of 2^61.
  explicit TraceIDRatioSampler(double ratio)
      : bound_(static_cast<uint64_t>(ratio * 9223372036854775808.0)),
        description_("TraceIDRatioBased{" + base::FormatFloat(ratio, 'g', -1) + "}") {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    const auto& b = p.trace_id.bytes();
    uint64_t x = 0;
    // Reads bytes 8 to 15 with the most significant first, the order in which NewTraceID writes
    // them.
    for (int i = 8; i < 16; ++i) x = x << 8 | b[i];
    SamplingResult r;
    // The shift leaves a 63-bit number to match the 2^63 scale of bound_. With ratio 0.25 the test
    // holds when x < 2^62, that is when byte 8 of the ID is below 0x40. The outcome depends on the
    // ID alone, so samplers with the same ratio agree on a trace.
    r.decision = (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
    r.trace_state = ParentTraceState(p.parent_context);
    return r;
  }
  std::string Description() const override { return description_; }

 private:
  uint64_t bound_;
  std::string description_;
};

class ParentBased : public Sampler {
 public:
  explicit ParentBased(SamplerSharedPtr root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SpanContext parent = SpanContextFromContext(p.parent_context);
    // The root sampler is consulted only without a valid parent; otherwise the parent's flag
    // settles it, so that a trace is not recorded in part.
    if (!parent.IsValid()) return root_->ShouldSample(p);
    SamplingResult r;
    r.decision = parent.IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
    r.trace_state = parent.trace_state();
    return r;
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }
  // Forwarded so that a root with a background thread, such as RemoteSampler, is stopped too.
  void Shutdown() override { root_->Shutdown(); }

 private:
  SamplerSharedPtr root_;
};

// Jaeger's guaranteed-throughput sampler: probabilistic, with a lower bound rate of spans
// admitted by a rate limiter whatever the probability says.
class GuaranteedThroughputSampler : public Sampler {
 public:
  GuaranteedThroughputSampler(double probability, double lower_bound)
      : probabilistic_(TraceIDRatioBasedSampler(probability)),
        lower_bound_(lower_bound),
        limiter_(lower_bound) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r = probabilistic_->ShouldSample(p);
    if (r.decision == SamplingDecision::kRecordAndSample) {
      // A span admitted by probability also uses up credit, and the answer is ignored. The lower
      // bound therefore adds spans only when the ratio lets too few through, instead of coming on
      // top of them.
      if (lower_bound_ > 0) limiter_.CheckCredit();
      return r;
    }
    // The test on lower_bound_ matters because a limiter with rate 0 still starts with a balance
    // of 1 and would admit one span.
    if (lower_bound_ > 0 && limiter_.CheckCredit()) r.decision = SamplingDecision::kRecordAndSample;
    return r;
  }
  std::string Description() const override {
    return "GuaranteedThroughputSampler{" + probabilistic_->Description() + "," +
           base::FormatFloat(lower_bound_, 'g', -1) + "}";
  }

 private:
  SamplerSharedPtr probabilistic_;
  double lower_bound_;
  RateLimitingSampler limiter_;
};

// Gives each span name its own sampler, created on first use, so that a busy operation cannot use
// up the lower-bound credit of a rare one. Once max_operations names are held, new names share
// default_, which has no lower bound. With a maximum of 2 and spans named a, b and c in that
// order, c goes to default_ even if probabilities_ lists it.
class PerOperationSampler : public Sampler {
 public:
  PerOperationSampler(double default_probability, double lower_bound, int max_operations,
                      std::map<std::string, double, std::less<>> probabilities)
      : default_probability_(default_probability),
        lower_bound_(lower_bound),
        max_operations_(max_operations),
        probabilities_(std::move(probabilities)),
        default_(TraceIDRatioBasedSampler(default_probability)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplerSharedPtr s;
    {
      // Covers lookup and insertion together, so two threads starting the same new operation end
      // up with one sampler and one credit balance.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = samplers_.find(p.name);
      if (it != samplers_.end()) {
        s = it->second;
      } else if (static_cast<int>(samplers_.size()) < max_operations_) {
        auto prob = probabilities_.find(p.name);
        double probability = prob != probabilities_.end() ? prob->second : default_probability_;
        s = std::make_shared<GuaranteedThroughputSampler>(probability, lower_bound_);
        samplers_.emplace(std::string(p.name), s);
      } else {
        s = default_;
      }
    }
    // Runs after mu_ is released; the chosen sampler does its own locking where it needs it.
    return s->ShouldSample(p);
  }
  std::string Description() const override { return "PerOperationSampler"; }

 private:
  double default_probability_;
  double lower_bound_;
  int max_operations_;
  std::map<std::string, double, std::less<>> probabilities_;
  SamplerSharedPtr default_;
  std::mutex mu_;
  std::map<std::string, SamplerSharedPtr, std::less<>> samplers_;
};

// Write callback for libcurl, which may call it several times per reply with chunks that are not
// null-terminated. Returning a count other than size * n would make the transfer fail.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Looks a field up by its camel-case name, then by its snake-case name, and treats JSON null like
// an absent field. The result points into j and must not outlive it.
const base::JSON* Member(const base::JSON& j, const char* camel, const char* snake) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(camel);
  if (it == j.end()) it = j.find(snake);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts a null j so that the result of Member can be passed straight in. A value that is not a
// JSON number, such as the string "0.5", gives the fallback.
double Number(const base::JSON* j, const char* camel, const char* snake, double fallback) {
  if (!j) return fallback;
  const base::JSON* v = Member(*j, camel, snake);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

SamplerSharedPtr AlwaysOnSampler() {
  // Allocated once and never deleted, so the shared sampler stays usable while other static
  // objects are being destroyed at exit.
  static const SamplerSharedPtr* s = new SamplerSharedPtr(std::make_shared<FixedSampler>(true));
  return *s;
}

SamplerSharedPtr AlwaysOffSampler() {
  static const SamplerSharedPtr* s = new SamplerSharedPtr(std::make_shared<FixedSampler>(false));
  return *s;
}

SamplerSharedPtr TraceIDRatioBasedSampler(double ratio) {
  if (ratio >= 1) return AlwaysOnSampler();
  // Written as a negation so that NaN also ends up as 0; ratio <= 0 would let it through to the
  // integer cast. A ratio of 0 gives a bound of 0, which no ID falls below.
  if (!(ratio > 0)) ratio = 0;
  return std::make_shared<TraceIDRatioSampler>(ratio);
}

SamplerSharedPtr ParentBasedSampler(SamplerSharedPtr root) {
  return std::make_shared<ParentBased>(std::move(root));
}

// The balance starts full and is capped at no less than 1, the price of one span. With a cap of
// 0.1 for rps 0.1, the balance could never reach that price. clock_ is declared before last_tick_
// and must stay so, because initializing last_tick_ calls it.
RateLimitingSampler::RateLimitingSampler(double rps, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&base::Now)),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(std::max(rps, 1.0)),
      last_tick_(clock_()),
      description_("RateLimitingSampler{" + base::FormatFloat(rps, 'g', -1) + "}") {}

bool RateLimitingSampler::CheckCredit() {
  std::lock_guard<std::mutex> lock(mu_);
  // While whole credits remain the clock is not read; the time passed since last_tick_ is credited
  // at the next refill.
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  base::Time now = clock_();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  // With rps 2 and an empty balance, a check 0.25 s after the last refill gives 0.5 and refuses,
  // and one another 0.25 s later reaches 1.0 and admits. The fraction survives a refusal, and
  // last_tick_ moves with it so that no time is counted twice.
  balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  return false;
}

SamplingResult RateLimitingSampler::ShouldSample(const SamplingParameters& p) {
  SamplingResult r;
  r.decision = CheckCredit() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  r.trace_state = ParentTraceState(p.parent_context);
  return r;
}

// Builds one sampler from a strategy document. Per-operation settings are looked for first and win
// over a probabilistic or rate-limiting section in the same document.
base::Result<SamplerSharedPtr> SamplerFromJaegerStrategy(std::string_view json,
                                                         int max_operations) {
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok()) {
    return errors::Errorf("cannot parse sampling strategy: %w", parsed.error());
  }
  const base::JSON& doc = *parsed;
  if (!doc.is_object()) return errors::New("cannot parse sampling strategy: not an object");
  if (const base::JSON* ops = Member(doc, "operationSampling", "operation_sampling")) {
    double def = Number(ops, "defaultSamplingProbability", "default_sampling_probability", 0);
    double lower =
        Number(ops, "defaultLowerBoundTracesPerSecond", "default_lower_bound_traces_per_second", 0);
    std::map<std::string, double, std::less<>> probabilities;
    if (const base::JSON* list =
            Member(*ops, "perOperationStrategies", "per_operation_strategies")) {
      if (list->is_array()) {
        for (const base::JSON& op : *list) {
          const base::JSON* name = Member(op, "operation", "operation");
          // An entry without a usable name is skipped and does not fail the whole strategy.
          if (!name || !name->is_string()) continue;
          // An operation without a rate of its own takes the document's default; if a name occurs
          // twice, the last entry wins.
          double rate = Number(Member(op, "probabilisticSampling", "probabilistic_sampling"),
                               "samplingRate", "sampling_rate", def);
          probabilities[name->get<std::string>()] = rate;
        }
      }
    }
    return SamplerSharedPtr(std::make_shared<PerOperationSampler>(def, lower, max_operations,
                                                                  std::move(probabilities)));
  }
  if (const base::JSON* prob = Member(doc, "probabilisticSampling", "probabilistic_sampling")) {
    return TraceIDRatioBasedSampler(Number(prob, "samplingRate", "sampling_rate", 0));
  }
  if (const base::JSON* rl = Member(doc, "rateLimitingSampling", "rate_limiting_sampling")) {
    return SamplerSharedPtr(std::make_shared<RateLimitingSampler>(
        Number(rl, "maxTracesPerSecond", "max_traces_per_second", 0)));
  }
  return errors::New("unsupported sampling strategy");
}

base::Result<std::string> CurlGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return errors::New("cannot create HTTP client");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for timeouts, which is needed because this runs on the poller
  // thread of a multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Released before the results are checked, so the error returns below need no cleanup of their
  // own.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return errors::Errorf("failed to get sampling strategy: %s", curl_easy_strerror(rc));
  }
  if (status != 200) {
    return errors::Errorf("failed to get sampling strategy: status code %d",
                          static_cast<int>(status));
  }
  return body;
}

RemoteSampler::RemoteSampler(RemoteSamplerOptions options) : options_(std::move(options)) {
  if (!options_.initial_sampler) options_.initial_sampler = TraceIDRatioBasedSampler(0.001);
  if (!options_.fetch) options_.fetch = &CurlGet;
  current_ = options_.initial_sampler;
  // Started last, since Poll uses options_ at once and a fetched strategy replaces current_.
  poller_ = std::thread([this] { Poll(); });
}

RemoteSampler::~RemoteSampler() { Shutdown(); }

void RemoteSampler::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that the poller cannot test stop_, miss the notification and then sleep for
    // a full interval.
    stop_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the ID check. The join also waits for a fetch in progress,
  // up to 10 seconds with CurlGet.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& p) {
  SamplerSharedPtr s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied pointer keeps this strategy alive if UpdateOnce replaces it during the decision.
    s = current_;
  }
  return s->ShouldSample(p);
}

std::string RemoteSampler::Description() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "JaegerRemoteSampler{" + current_->Description() + "}";
}

base::Error RemoteSampler::UpdateOnce() {
  std::string url = options_.url;
  // A URL that already has a query, such as one ending in "?a=b", is extended with "&service=".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "service=";
  // The service name is percent-encoded as a query value.
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned bytes keep isalnum defined and the kHex indexes within 0 to 15 for values above 127.
  // A space, 0x20, becomes "%20".
  for (unsigned char c : options_.service_name) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  auto body = options_.fetch(url);
  if (!body.ok()) return body.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unchanged document keeps the current sampler, and with it the credit balances and
    // per-operation samplers built up so far.
    if (*body == last_strategy_) return {};
  }
  auto sampler = SamplerFromJaegerStrategy(*body, options_.max_operations);
  if (!sampler.ok()) return sampler.error();
  std::lock_guard<std::mutex> lock(mu_);
  // Reached only after a successful parse. A rejected document is not stored in last_strategy_, so
  // the same body is parsed again at the next poll and its error reported again.
  current_ = *sampler;
  last_strategy_ = *body;
  return {};
}

// Fetches once right away, then after each interval, until stop_ is set. mu_ is taken only after
// UpdateOnce returns, because UpdateOnce locks it itself.
void RemoteSampler::Poll() {
  for (;;) {
    (void)UpdateOnce();  // a failed poll keeps the current strategy
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, options_.polling_interval, [this] { return stop_; })) return;
  }
}

}  // namespace tarnix::tracing
