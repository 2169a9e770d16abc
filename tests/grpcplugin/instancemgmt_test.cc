// Instance management on its own: building once under concurrency, rebuilding, disposal,
// failures, tenants and the expiring cache with a driven clock.
#include "backend/instancemgmt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "config/config.h"
#include "metrics/registry.h"
#include "tracing/trace.h"

namespace tarnix::backend::instancemgmt {
namespace {

// Drives the instance manager with factories and instances that count builds and disposals, and
// asks it for instances through Get with contexts made by Pc. A changed update time or
// configuration makes the manager replace an instance. The plain cache disposes of the old one
// after a delay and outside the calling thread, so the counters are atomic and tests poll them.
// Fixture holds the counters, a failure switch and a clock that a test moves forward by hand.
class Disposable : public Instance, public InstanceDisposer {
 public:
  explicit Disposable(std::atomic<int>* disposed) : disposed_(disposed) {}
  void Dispose() override { ++*disposed_; }

 private:
  std::atomic<int>* disposed_;
};

// The factory and the clock keep `this`, and the instances keep a pointer to `disposed`. The
// fixture therefore has to outlive the manager, which declaring it first in a test ensures.
struct Fixture {
  std::atomic<int> built{0};
  std::atomic<int> disposed{0};
  std::atomic<bool> fail{false};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::mutex now_mu;

  InstanceFactoryFunc Factory() {
    return [this](const base::Context&,
                  config::DataSourceInstanceSettings) -> base::Result<InstanceSharedPtr> {
      // Keeps a build running long enough for other threads to ask for the same instance
      // meanwhile; without it the concurrent calls might never overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Checked before the counter is raised, so `built` counts successful builds only.
      if (fail) return errors::New("factory failed");
      ++built;
      return InstanceSharedPtr(std::make_shared<Disposable>(&disposed));
    };
  }
  InstanceManagerSharedPtr Manager() {
    ManagerOptions opts;
    opts.disposal_delay = std::chrono::milliseconds(50);
    opts.now = [this] {
      // The clock value is not atomic, so reading and advancing it share this lock.
      std::lock_guard<std::mutex> lock(now_mu);
      return now;
    };
    return NewInstanceManagerWrapper(NewDataSourceInstanceProvider(Factory()), opts);
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(now_mu);
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
};

// Creates a new settings object on each call. Two contexts with equal values therefore share no
// pointer, and a cached instance is found again only if the values are compared.
config::PluginContext Pc(int64_t id, int64_t updated_ms, config::ConfigMap config = {}) {
  config::PluginContext pc;
  auto ds = std::make_shared<config::DataSourceInstanceSettings>();
  ds->id = id;
  ds->updated = base::FromUnixMillis(updated_ms);
  pc.data_source_instance_settings = ds;
  pc.orvella_config = config::OrvellaCfg(std::move(config));
  return pc;
}

double Gauge() {
  auto text = metrics::DefaultRegistry().GatherText();
  std::string t = text.ok() ? *text : "";
  std::string series = "plugins_active_instances ";
  // The newline in front makes the name match only at the start of a line, not inside a comment
  // line of the metrics text. The extra 1 in the offset below skips it. A series that is missing
  // reads as 0.
  size_t pos = t.find("\n" + series);
  return pos == std::string::npos ? 0 : std::stod(t.substr(pos + series.size() + 1));
}

TEST(InstanceManagement, ConcurrentFirstCallsBuildOnce) {
  Fixture f;
  auto mgr = f.Manager();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<InstanceSharedPtr> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *mgr->Get(base::Context(), Pc(1, 10)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.built, 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(InstanceManagement, OutdatedInstancesAreReplacedAndDisposedLater) {
  Fixture f;
  auto mgr = f.Manager();
  // The registry is shared by the whole process, so the test compares differences and not absolute
  // values.
  double gauge = Gauge();
  InstanceSharedPtr a = *mgr->Get(base::Context(), Pc(1, 10));
  EXPECT_EQ(*mgr->Get(base::Context(), Pc(1, 10)), a);
  InstanceSharedPtr b = *mgr->Get(base::Context(), Pc(1, 20));
  EXPECT_NE(b, a);
  EXPECT_EQ(f.disposed, 0);  // not yet: disposal waits
  // The update time is unchanged here; the new configuration alone makes the cached instance
  // outdated.
  InstanceSharedPtr c = *mgr->Get(base::Context(), Pc(1, 20, {{"OV_RESPONSE_LIMIT", "5"}}));
  EXPECT_NE(c, b);
  // Polls for at most 500 * 10 ms = 5 seconds, and ends early once both replaced instances are
  // disposed.
  for (int i = 0; i < 500 && f.disposed < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.disposed, 2);
  // Three instances were built and two retired, which leaves one active.
  EXPECT_EQ(Gauge() - gauge, 1);
}

// An instance whose disposal blocks until the test lets it go.
class BlockingDisposable : public Instance, public InstanceDisposer {
 public:
  BlockingDisposable(std::atomic<int>* disposed, std::shared_future<void> go)
      : disposed_(disposed), go_(std::move(go)) {}
  void Dispose() override {
    go_.wait();
    ++*disposed_;
  }

 private:
  std::atomic<int>* disposed_;
  std::shared_future<void> go_;
};

// Each delayed disposal runs on its own: one that hangs does not hold up the next, and the
// manager waits for it when it goes away.
TEST(InstanceManagement, ASlowDisposalDoesNotDelayAnother) {
  std::atomic<int> slow_disposed{0}, fast_disposed{0};
  std::promise<void> go;
  // A shared future can be copied into every instance the factory makes; a plain one could only be
  // moved into a single instance.
  std::shared_future<void> released = go.get_future().share();
  InstanceFactoryFunc factory =
      [&](const base::Context&,
          config::DataSourceInstanceSettings settings) -> base::Result<InstanceSharedPtr> {
    if (settings.id == 1)
      return InstanceSharedPtr(std::make_shared<BlockingDisposable>(&slow_disposed, released));
    return InstanceSharedPtr(std::make_shared<Disposable>(&fast_disposed));
  };
  ManagerOptions opts;
  opts.disposal_delay = std::chrono::milliseconds(10);
  auto mgr = NewInstanceManagerWrapper(NewDataSourceInstanceProvider(factory), opts);
  ASSERT_TRUE(mgr->Get(base::Context(), Pc(1, 10)).ok());
  ASSERT_TRUE(mgr->Get(base::Context(), Pc(1, 20)).ok());  // the slow one is retired first
  ASSERT_TRUE(mgr->Get(base::Context(), Pc(2, 10)).ok());
  ASSERT_TRUE(mgr->Get(base::Context(), Pc(2, 20)).ok());
  for (int i = 0; i < 500 && fast_disposed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fast_disposed, 1);
  // The first instance is still waiting for `go`, so the count of the other one rose while this
  // disposal was blocked.
  EXPECT_EQ(slow_disposed, 0);
  // The release has to come from another thread, because the reset below blocks this one until the
  // disposal is done. Setting the promise after the reset would never be reached.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go.set_value();
  });
  mgr.reset();  // waits for the running disposal
  // Read without polling: the count must be complete the moment the reset returns.
  EXPECT_EQ(slow_disposed, 1);
  release.join();
}

TEST(InstanceManagement, FailuresAreNotCached) {
  Fixture f;
  auto mgr = f.Manager();
  double gauge = Gauge();
  f.fail = true;
  auto r = mgr->Get(base::Context(), Pc(2, 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "factory failed");
  // A failed build must not count as an active instance.
  EXPECT_EQ(Gauge(), gauge);
  f.fail = false;
  // Asks for the same key and update time again, so a stored error would come back here.
  EXPECT_TRUE(mgr->Get(base::Context(), Pc(2, 10)).ok());
  EXPECT_EQ(f.built, 1);

  config::PluginContext none;
  auto missing = mgr->Get(base::Context(), none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "data source instance settings cannot be nil");
  int seen = 0;
  EXPECT_FALSE(mgr->Do(base::Context(), none, [&](const InstanceSharedPtr&) { ++seen; }).ok());
  // Without an instance Do returns the error and does not run the callback.
  EXPECT_EQ(seen, 0);
}

TEST(InstanceManagement, KeysJoinIDTenantAndProxyHash) {
  auto provider = NewDataSourceInstanceProvider(Fixture().Factory());
  // Missing parts stay empty but keep their separators, so the position of each part in the key is
  // fixed.
  EXPECT_EQ(*provider->GetKey(base::Context(), Pc(7, 1)), "7##");
  EXPECT_EQ(*provider->GetKey(tracing::WithTenantID(base::Context(), "t1"), Pc(7, 1)), "7#t1#");
  Fixture f;
  auto mgr = f.Manager();
  InstanceSharedPtr t1 = *mgr->Get(tracing::WithTenantID(base::Context(), "t1"), Pc(7, 1));
  InstanceSharedPtr t2 = *mgr->Get(tracing::WithTenantID(base::Context(), "t2"), Pc(7, 1));
  // The ID and update time are equal, so only the tenant can keep the two apart.
  EXPECT_NE(t1, t2);
  EXPECT_EQ(f.built, 2);
}

TEST(InstanceManagement, ExpiringCacheRebuildsAfterAnHourWithoutUse) {
  Fixture f;
  auto mgr = f.Manager();
  config::ConfigMap ttl{
      {std::string(config::kFeatureTogglesEnableKey), "other,ttlPluginInstanceManager"}};
  InstanceSharedPtr a = *mgr->Get(base::Context(), Pc(3, 10, ttl));
  f.Advance(std::chrono::minutes(59));
  EXPECT_EQ(*mgr->Get(base::Context(), Pc(3, 10, ttl)), a);  // use renews the expiry
  // After this step 118 minutes have passed since the build but only 59 since the last use.
  // Getting `a` again shows that the hour is counted from the last use.
  f.Advance(std::chrono::minutes(59));
  EXPECT_EQ(*mgr->Get(base::Context(), Pc(3, 10, ttl)), a);
  f.Advance(std::chrono::minutes(61));
  InstanceSharedPtr b = *mgr->Get(base::Context(), Pc(3, 10, ttl));
  EXPECT_NE(b, a);
  EXPECT_EQ(f.disposed, 1);  // evicted at once when replaced
  // Without the toggle the plain cache serves the same data source separately.
  InstanceSharedPtr plain = *mgr->Get(base::Context(), Pc(3, 10));
  EXPECT_NE(plain, b);
}

}  // namespace
}  // namespace tarnix::backend::instancemgmt
