// The entry object of the Prometheus query library: answers the host's QueryData, CallResource
// and CheckHealth calls, and build-info and heuristics requests, for the data source of each
// call. It keeps one instance per data source (the query executor and the resource executor,
// sharing one HTTP client built from the data source's settings) in an instance manager of its
// own, built on the first call and rebuilt when the settings or the host configuration change.
// Every QueryData call is counted in the process-wide request counter.
//
// Thread-safety: a Service is never changed after construction and serves concurrent calls; the
// instance manager serialises the building of each data source's instance.
#pragma once

#include <functional>
#include <memory>

#include "backend/instancemgmt.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/options.h"
#include "httpclient/provider.h"
#include "log/log.h"
#include "prometheus/health/buildinfo.h"
#include "prometheus/querydata/querydata.h"
#include "prometheus/resource/resource.h"

namespace tarnix::prometheus {

// The resource path prefix whose replies are streamed.
inline constexpr std::string_view kSearchPathPrefix = "api/v1/search/";
// The response limit of search calls (100 MiB), above the host's configured limit.
inline constexpr int64_t kSearchResponseLimit = 104857600;

// Called before the HTTP client of an instance is built; may change its options.
using ExtendOptionsFunc = std::function<base::Error(
    const base::Context& ctx, const config::DataSourceInstanceSettings& settings,
    httpclient::Options* options, const log::LoggerSharedPtr& logger)>;

// What one data source's instance holds.
struct Instance {
  querydata::QueryDataSharedPtr query_data;
  resource::ResourceSharedPtr resource;
};

class Service;
using ServiceSharedPtr = std::shared_ptr<Service>;

class Service {
 public:
  // A service whose instances get their HTTP clients from `provider` (a provider with default
  // options when null). `extend` may be empty.
  static ServiceSharedPtr New(httpclient::ProviderConstSharedPtr provider,
                              log::LoggerSharedPtr logger, ExtendOptionsFunc extend = nullptr);

  Service(backend::instancemgmt::InstanceManagerSharedPtr manager, log::LoggerSharedPtr logger)
      : manager_(std::move(manager)), logger_(std::move(logger)) {}

  // Fails with "query contains no queries" (and an empty response) when the request holds no
  // query, and with the error of building the instance.
  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) const;

  // Routes the call: paths below "api/v1/search/" (one leading "/" ignored) are streamed with
  // the 100 MiB response limit; the path "suggestions" (any case, no leading "/") gets label
  // suggestions; every other path is passed through.
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) const;

  // Never fails as a call: problems are reported in the result.
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) const;

  base::Result<health::BuildInfoResponse> GetBuildInfo(const base::Context& ctx,
                                                       const health::BuildInfoRequest& req) const;
  base::Result<health::Heuristics> GetHeuristics(const base::Context& ctx,
                                                 const health::HeuristicsRequest& req) const;

  // Logs "Disposing the instance..." at debug level; nothing else.
  void Dispose() const;

 private:
  // A copy of the instance of the data source of `pc`.
  base::Result<Instance> GetInstance(const base::Context& ctx,
                                     const config::PluginContext& pc) const;

  backend::instancemgmt::InstanceManagerSharedPtr manager_;
  log::LoggerSharedPtr logger_;
};

// The factory of instances: transport options from the settings ("error creating transport
// options: %v"), the `extend` hook ("error extending transport options: %v"), the HTTP client
// ("error creating http client: %v"), then the two executors.
backend::instancemgmt::InstanceFactoryFunc NewInstanceFactory(
    httpclient::ProviderConstSharedPtr provider, log::LoggerSharedPtr logger,
    ExtendOptionsFunc extend);

}  // namespace tarnix::prometheus
