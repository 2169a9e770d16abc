/*
 * Keeps plugin instances by key and creates or replaces them on demand. A provider supplies the
 * key, says whether a cached instance is outdated and builds a new one; a manager looks the key
 * up, asks the provider and, on a miss, builds under a lock for that key. One manager keeps an
 * instance until it is outdated, the other also drops it when it goes unused for a time, and a
 * wrapper chooses between them per call. In both, the key lock is taken before the short lock on
 * the map, and the shared gauge goes up on creation and down on removal.
 */
#include "backend/instancemgmt.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/delayed_task_runner.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "tracing/trace.h"

namespace tarnix::backend::instancemgmt {

using base::Context;
using base::Error;
using base::Result;

namespace {

struct InstanceMetrics {
  std::shared_ptr<metrics::Gauge> active;
  std::shared_ptr<metrics::Counter> created;
};

// The object is created once, on first use, and deliberately never deleted, so disposals that run
// late in the process can still reach it. Both managers count in the same gauge.
const InstanceMetrics& Metrics() {
  static const InstanceMetrics* const kMetrics = [] {
    auto* m = new InstanceMetrics();
    metrics::Opts active;
    active.name = "plugins_active_instances";
    active.help = "The number of active plugin instances";
    m->active = metrics::DefaultRegisterer().GetOrRegister(metrics::NewGauge(active));
    metrics::Opts created;
    created.name = "plugins_datasource_instances_total";
    created.help = "The total number of data source instances created";
    m->created = metrics::DefaultRegisterer().GetOrRegister(metrics::NewCounter(created));
    return m;
  }();
  return *kMetrics;
}

// A read/write lock per key, created on first use and never removed.
class Locker {
 public:
  // Returns the lock of the key without locking it; the caller does that. As locks are never
  // removed, callers with equal keys share one mutex.
  std::shared_ptr<std::shared_mutex> Lock(const std::string& key) {
    {
      std::shared_lock<std::shared_mutex> read(mu_);
      auto it = locks_.find(key);
      if (it != locks_.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> write(mu_);
    // Another thread may have added the key between the two locks, so the slot is looked up again
    // and filled only if it is empty.
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::shared_mutex>();
    return slot;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::shared_mutex>> locks_;  // Guarded by mu_.
};

// A missing function is a programming error, so it is raised as a panic and not returned as an
// error.
[[noreturn]] void FnCannotBeNil() { base::ThrowPanic("fn cannot be nil"); }

// ---- the plain cache ------------------------------------------------------------------------

class StandardManager : public InstanceManager {
 public:
  StandardManager(InstanceProviderSharedPtr provider, ManagerOptions options)
      : provider_(std::move(provider)), disposal_delay_(options.disposal_delay) {}

  // First looks the key up under the shared key lock, which lets current callers run side by side.
  // If the instance is missing or outdated, takes the lock exclusively and starts over. Failures
  // of the provider are returned and not cached, so the next call tries again.
  Result<InstanceSharedPtr> Get(const Context& ctx, const config::PluginContext& pc) override {
    TARNIX_ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    std::shared_ptr<std::shared_mutex> lock = locker_.Lock(key);
    {
      std::shared_ptr<const CachedInstance> found;
      {
        // Waits while another caller holds the key exclusively to build an instance, so that its
        // result is found here. The lock is released before the provider is asked.
        std::shared_lock<std::shared_mutex> read(*lock);
        found = Find(key);
      }
      if (found && !provider_->NeedsUpdate(ctx, pc, *found)) return found->instance;
    }
    std::unique_lock<std::shared_mutex> write(*lock);
    // Has to be looked up again: while this thread waited for the exclusive lock, another may have
    // stored a current instance, and a second one would be built for nothing.
    if (std::shared_ptr<const CachedInstance> found = Find(key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *found)) return found->instance;
      // The outdated entry leaves the cache before its successor exists. If building fails, the
      // key is left empty and the old instance is not handed out again.
      Erase(key);
      Retire(found->instance);
    }
    // Runs under the exclusive key lock, so a factory must not ask this manager for the same key.
    // Other keys are not held up, as mu_ is not held here.
    TARNIX_ASSIGN_OR_RETURN(InstanceSharedPtr instance, provider_->NewInstance(ctx, pc));
    {
      std::unique_lock<std::shared_mutex> guard(mu_);
      cache_[key] = std::make_shared<const CachedInstance>(CachedInstance{pc, instance});
    }
    // Counted only after success. When a disposable instance is replaced, the gauge goes from 1 to
    // 2 and returns to 1 once the delayed disposal has run.
    Metrics().active->Inc();
    return instance;
  }

 private:
  // Entries are shared, never changed: a lookup copies a pointer, not the plugin context.
  std::shared_ptr<const CachedInstance> Find(const std::string& key) {
    std::shared_lock<std::shared_mutex> guard(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    return it->second;
  }

  void Erase(const std::string& key) {
    std::unique_lock<std::shared_mutex> guard(mu_);
    cache_.erase(key);
  }

  // An outdated instance: disposed (when it can be) and uncounted after the delay, or
  // uncounted at once.
  void Retire(const InstanceSharedPtr& instance) {
    if (std::dynamic_pointer_cast<InstanceDisposer>(instance)) {
      // The task holds its own reference, so the instance outlives its cache entry, and callers
      // that already have it get the delay to finish with it.
      disposals_.RunAfter(disposal_delay_, [instance] {
        std::dynamic_pointer_cast<InstanceDisposer>(instance)->Dispose();
        Metrics().active->Dec();
      });
    } else {
      Metrics().active->Dec();
    }
  }

  InstanceProviderSharedPtr provider_;
  base::Duration disposal_delay_;
  Locker locker_;
  // Held only for single map operations, never while the provider runs.
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedInstance>> cache_;  // Guarded by mu_.
  // Declared last: destroyed first, so no disposal runs once the rest of the manager is gone.
  DelayedTaskRunner disposals_;
};

// ---- the expiring cache ---------------------------------------------------------------------

class TTLManager : public InstanceManager {
 public:
  TTLManager(InstanceProviderSharedPtr provider, ManagerOptions options)
      : provider_(std::move(provider)), options_(std::move(options)) {
    // The clock must be set before the thread starts, because the sweeper calls it. It is also
    // called with mu_ held, so a supplied clock must not call back into this manager.
    if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
    sweeper_ = std::thread([this] { SweepLoop(); });
  }

  ~TTLManager() override {
    {
      // Setting the flag under mu_ keeps the sweeper from missing the wake-up between testing the
      // flag and going to sleep. The join then waits for a sweep in progress.
      std::lock_guard<std::mutex> guard(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    sweeper_.join();
  }

  Result<InstanceSharedPtr> Get(const Context& ctx, const config::PluginContext& pc) override {
    TARNIX_ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    if (std::optional<CachedInstance> found = Lookup(key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *found)) {
        // Storing the same instance again renews its expiry, so the lifetime counts from the last
        // use: with a ttl of 10 minutes, a hit at minute 8 moves the end to minute 18.
        Store(key, *found);
        return found->instance;
      }
    }
    std::shared_ptr<std::shared_mutex> lock = locker_.Lock(key);
    std::unique_lock<std::shared_mutex> write(*lock);
    // The second lookup under the key lock finds an instance that another caller built while this
    // one waited.
    if (std::optional<CachedInstance> found = Lookup(key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *found)) {
        Store(key, *found);
        return found->instance;
      }
      Delete(key);
    }
    TARNIX_ASSIGN_OR_RETURN(InstanceSharedPtr instance, provider_->NewInstance(ctx, pc));
    // If an expired entry is still in the map, this evicts it and lowers the gauge; the increment
    // below then brings the count back.
    Store(key, CachedInstance{pc, instance});
    Metrics().active->Inc();
    return instance;
  }

 private:
  struct Entry {
    CachedInstance cached;
    std::chrono::steady_clock::time_point expires;
  };

  // The entry under `key` unless it has expired.
  std::optional<CachedInstance> Lookup(const std::string& key) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = cache_.find(key);
    // An expired entry counts as absent even before the sweeper has removed it. The result is a
    // copy, since the entry may be replaced once mu_ is released.
    if (it == cache_.end() || options_.now() >= it->second.expires) return std::nullopt;
    return it->second.cached;
  }

  // Stores `cached` with a fresh expiry. An expired entry with another instance that it
  // replaces is evicted (so the gauge and disposal stay exact).
  void Store(const std::string& key, const CachedInstance& cached) {
    std::optional<Entry> replaced;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = cache_.find(key);
      // Compares instance pointers: the same instance is only being renewed and must not be
      // disposed.
      if (it != cache_.end() && it->second.cached.instance != cached.instance) {
        replaced = std::move(it->second);
      }
      cache_[key] = Entry{cached, options_.now() + options_.ttl};
    }
    // Done after mu_ is released, so that a slow Dispose does not block other keys and one that
    // uses the manager does not lock mu_ twice.
    if (replaced) Evict(key, replaced->cached);
  }

  void Delete(const std::string& key) {
    std::optional<Entry> removed;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = cache_.find(key);
      // The sweeper may have taken the entry already and then evicts it itself. Whoever removes an
      // entry under mu_ evicts it, so each removal lowers the gauge once.
      if (it == cache_.end()) return;
      removed = std::move(it->second);
      cache_.erase(it);
    }
    Evict(key, removed->cached);
  }

  // Runs on the thread that removed the entry, either the sweeper or a caller of Get, and disposes
  // at once without a delay.
  static void Evict(const std::string& key, const CachedInstance& cached) {
    if (auto disposer = std::dynamic_pointer_cast<InstanceDisposer>(cached.instance)) {
      disposer->Dispose();
    }
    log::DefaultLogger()->Debug("Evicted instance", "key", key);
    Metrics().active->Dec();
  }

  // Collects the expired entries under mu_ and evicts them afterwards. One reading of the clock
  // serves the whole pass.
  void Sweep() {
    std::vector<std::pair<std::string, CachedInstance>> expired;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto now = options_.now();
      for (auto it = cache_.begin(); it != cache_.end();) {
        if (now >= it->second.expires) {
          expired.emplace_back(it->first, std::move(it->second.cached));
          // erase returns the next entry; advancing the erased iterator would be undefined.
          it = cache_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [key, cached] : expired) Evict(key, cached);
  }

  void SweepLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      // The wait gives up mu_ while sleeping and returns true only when stopping; a timeout
      // returns false and leads to a sweep.
      if (cv_.wait_for(lock, options_.sweep_interval, [this] { return stopping_; })) break;
      // Sweep locks mu_ itself and the mutex is not recursive, so it has to be free here. It is
      // taken again before the loop condition reads stopping_.
      lock.unlock();
      Sweep();
      lock.lock();
    }
  }

  InstanceProviderSharedPtr provider_;
  ManagerOptions options_;
  Locker locker_;
  std::mutex mu_;
  std::condition_variable cv_;                    // Wakes the sweeper for stopping.
  bool stopping_ = false;                         // Guarded by mu_.
  std::unordered_map<std::string, Entry> cache_;  // Guarded by mu_.
  std::thread sweeper_;                           // Joined by the destructor.
};

// ---- the selector ---------------------------------------------------------------------------

class ManagerWrapper : public InstanceManager {
 public:
  ManagerWrapper(InstanceManagerSharedPtr standard, InstanceManagerSharedPtr ttl)
      : standard_(std::move(standard)), ttl_(std::move(ttl)) {}

  Result<InstanceSharedPtr> Get(const Context& ctx, const config::PluginContext& pc) override {
    return Select(pc).Get(ctx, pc);
  }
  Error Do(const Context& ctx, const config::PluginContext& pc,
           const InstanceCallback& cb) override {
    return Select(pc).Do(ctx, pc, cb);
  }

 private:
  // The choice is made anew for each call from the toggle in its plugin context. The two managers
  // have separate caches, so after a change of the toggle a data source gets a new instance from
  // the other one.
  InstanceManager& Select(const config::PluginContext& pc) {
    if (pc.orvella_config.FeatureToggles().IsEnabled(kTtlInstanceManagerToggle)) return *ttl_;
    return *standard_;
  }

  InstanceManagerSharedPtr standard_;
  InstanceManagerSharedPtr ttl_;
};

// ---- the data source provider ---------------------------------------------------------------

class DataSourceProvider : public InstanceProvider {
 public:
  explicit DataSourceProvider(InstanceFactoryFunc factory) : factory_(std::move(factory)) {}

  Result<std::string> GetKey(const Context& ctx, const config::PluginContext& pc) override {
    if (!pc.data_source_instance_settings) {
      return errors::New("data source instance settings cannot be nil");
    }
    const std::string* tenant = tracing::TenantIDFromContext(ctx);
    // Settings id 7 with tenant "acme" gives "7#acme#" plus the proxy hash, and without a tenant
    // "7##" plus the hash. Contexts that differ in one of the three parts do not share an
    // instance.
    return std::to_string(pc.data_source_instance_settings->id) + "#" +
           (tenant ? *tenant : std::string()) + "#" + pc.orvella_config.ProxyHash();
  }

  bool NeedsUpdate(const Context& ctx, const config::PluginContext& pc,
                   const CachedInstance& cached) override {
    const config::PluginContext& old = cached.plugin_context;
    bool config_equal = old.orvella_config.Equal(pc.orvella_config);
    const auto& now_ds = pc.data_source_instance_settings;
    const auto& old_ds = old.data_source_instance_settings;
    // With settings on both sides only the update time is compared, so a change that leaves it
    // alone goes unnoticed. Otherwise they are the same only when both are absent.
    bool settings_same = now_ds && old_ds ? now_ds->updated == old_ds->updated : now_ds == old_ds;
    if (settings_same && config_equal) return false;
    log::LoggerSharedPtr logger = log::FromContext(ctx);
    std::string key = KeyText(ctx, pc);
    if (!settings_same) {
      logger->Debug("Datasource instance needs update: datasource settings changed", "key", key);
    }
    if (!config_equal) {
      logger->Debug("Datasource instance needs update: config changed", "key", key, "diff",
                    pc.orvella_config.Diff(old.orvella_config));
    }
    return true;
  }

  Result<InstanceSharedPtr> NewInstance(const Context& ctx,
                                        const config::PluginContext& pc) override {
    Metrics().created->Inc();
    log::FromContext(ctx)->Debug("Datasource instance created", "key", KeyText(ctx, pc));
    config::DataSourceInstanceSettings settings;
    // The factory gets its own copy; absent settings become default ones. The managers call GetKey
    // first, which already rejects that case.
    if (pc.data_source_instance_settings) settings = *pc.data_source_instance_settings;
    return factory_(ctx, std::move(settings));
  }

 private:
  // Used for log texts only, so a key that cannot be built becomes empty instead of failing the
  // call.
  std::string KeyText(const Context& ctx, const config::PluginContext& pc) {
    Result<std::string> key = GetKey(ctx, pc);
    return key.ok() ? *key : std::string();
  }

  InstanceFactoryFunc factory_;
};

}  // namespace

Error InstanceManager::Do(const Context& ctx, const config::PluginContext& pc,
                          const InstanceCallback& callback) {
  // Checked before Get, so that a call without a function does not create an instance.
  if (!callback) FnCannotBeNil();
  Result<InstanceSharedPtr> instance = Get(ctx, pc);
  if (!instance.ok()) return instance.error();
  // The local result holds a reference, so the object stays allocated during the callback even if
  // the cache drops it meanwhile.
  callback(*instance);
  return Error();
}

InstanceProviderSharedPtr NewDataSourceInstanceProvider(InstanceFactoryFunc factory) {
  if (!factory) FnCannotBeNil();
  return std::make_shared<DataSourceProvider>(std::move(factory));
}

InstanceManagerSharedPtr NewInstanceManager(InstanceFactoryFunc factory) {
  return NewInstanceManagerWrapper(NewDataSourceInstanceProvider(std::move(factory)));
}

InstanceManagerSharedPtr NewInstanceManagerWrapper(InstanceProviderSharedPtr provider,
                                                   ManagerOptions options) {
  if (!provider) base::ThrowPanic("provider cannot be nil");
  // Registers the metrics now, so that they exist before the first instance is created.
  Metrics();
  // Both managers are built up front and share the provider, so the sweeper thread of the expiring
  // one runs whatever the toggle says.
  return std::make_shared<ManagerWrapper>(NewStandardInstanceManager(provider, options),
                                          NewTTLInstanceManager(provider, options));
}

InstanceManagerSharedPtr NewStandardInstanceManager(InstanceProviderSharedPtr provider,
                                                    ManagerOptions options) {
  if (!provider) base::ThrowPanic("provider cannot be nil");
  return std::make_shared<StandardManager>(std::move(provider), std::move(options));
}

InstanceManagerSharedPtr NewTTLInstanceManager(InstanceProviderSharedPtr provider,
                                               ManagerOptions options) {
  if (!provider) base::ThrowPanic("provider cannot be nil");
  return std::make_shared<TTLManager>(std::move(provider), std::move(options));
}

}  // namespace tarnix::backend::instancemgmt
