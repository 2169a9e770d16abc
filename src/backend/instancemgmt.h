// Instance management: one instance per configured data source (the objects that serve it),
// built on the first call that needs it and rebuilt when its settings or the host configuration
// change. The InstanceManager returned by NewInstanceManager chooses per call between a plain
// cache and a cache whose entries expire after an hour without use (when the call's host
// configuration enables the feature toggle "ttlPluginInstanceManager").
//
// Locking: a read/write lock per cache key, created on first use and never removed. Lookups of
// a current instance take the read lock briefly (plain cache) or none (expiring cache); calls
// for one key are serialised only while its instance is built or replaced; calls for different
// keys never wait for each other. A replaced instance that offers Dispose is disposed 5 seconds
// later on a thread of its own (plain cache; one slow disposal does not delay another) or at
// once (expiring cache). Destroying a manager drops the disposals not yet due and waits for the
// running ones. Instances are shared by all concurrent calls for their data source and must be
// safe for concurrent use.
//
// Metrics (default registry): "plugins_active_instances" (gauge) and
// "plugins_datasource_instances_total" (counter).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace tarnix::backend::instancemgmt {

// Any object built for one data source. Handlers find out what an instance offers by
// dynamic_cast (a data source object also derives from the handler interfaces it serves).
class Instance {
 public:
  virtual ~Instance() = default;
};
using InstanceSharedPtr = std::shared_ptr<Instance>;

// Implemented by instances that hold something to release when they are replaced.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

// An instance with the plugin context of the call that built it.
struct CachedInstance {
  config::PluginContext plugin_context;
  InstanceSharedPtr instance;
};

// Decides the cache key, when an instance is outdated and how a new one is built.
class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual base::Result<std::string> GetKey(const base::Context& ctx,
                                           const config::PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const base::Context& ctx, const config::PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual base::Result<InstanceSharedPtr> NewInstance(const base::Context& ctx,
                                                      const config::PluginContext& pc) = 0;
};
using InstanceProviderSharedPtr = std::shared_ptr<InstanceProvider>;

using InstanceCallback = std::function<void(const InstanceSharedPtr&)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // Gets the instance and calls `callback` with it. An empty callback is a programming error
  // ("fn cannot be nil").
  virtual base::Error Do(const base::Context& ctx, const config::PluginContext& pc,
                         const InstanceCallback& callback);
  // The current instance for the call's key, built when missing or outdated. A failed build is
  // returned and nothing is cached.
  virtual base::Result<InstanceSharedPtr> Get(const base::Context& ctx,
                                              const config::PluginContext& pc) = 0;
};
using InstanceManagerSharedPtr = std::shared_ptr<InstanceManager>;

// Builds the instance of one data source from a copy of its settings.
using InstanceFactoryFunc = std::function<base::Result<InstanceSharedPtr>(
    const base::Context& ctx, config::DataSourceInstanceSettings settings)>;

// The feature toggle that selects the expiring cache.
inline constexpr std::string_view kTtlInstanceManagerToggle = "ttlPluginInstanceManager";

// Timing of the managers; tests shorten the delays and drive the expiring cache's clock.
struct ManagerOptions {
  // Delay before a replaced instance of the plain cache is disposed.
  base::Duration disposal_delay = std::chrono::seconds(5);
  // Expiring cache: entries expire this long after they were last stored...
  base::Duration ttl = std::chrono::hours(1);
  // ...and a sweep removes expired entries this often.
  base::Duration sweep_interval = std::chrono::hours(2);
  // The expiring cache's clock (steady time); empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The data source provider over `factory`: key "<ID>#<tenant>#<proxy hash>", outdated when the
// settings' Updated time or the host configuration differ. An empty factory is a programming
// error ("fn cannot be nil").
InstanceProviderSharedPtr NewDataSourceInstanceProvider(InstanceFactoryFunc factory);

// NewInstanceManagerWrapper of the data source provider over `factory`.
InstanceManagerSharedPtr NewInstanceManager(InstanceFactoryFunc factory);
// The selector over a plain and an expiring cache, both over `provider`. An empty provider is a
// programming error ("provider cannot be nil").
InstanceManagerSharedPtr NewInstanceManagerWrapper(InstanceProviderSharedPtr provider,
                                                   ManagerOptions options = {});
// The two caches on their own.
InstanceManagerSharedPtr NewStandardInstanceManager(InstanceProviderSharedPtr provider,
                                                    ManagerOptions options = {});
InstanceManagerSharedPtr NewTTLInstanceManager(InstanceProviderSharedPtr provider,
                                               ManagerOptions options = {});

}  // namespace tarnix::backend::instancemgmt
