/*
 * Routes calls to the executors of the right data source, which an instance manager obtains from a
 * factory. Service::New wires that factory into the manager; GetInstance fetches the entry for a
 * plugin context and copies the Instance out. QueryData then goes to the query executor,
 * CallResource to one of three resource paths, and the health, build-info and heuristics calls to
 * helpers in health. An Instance's two executors share one HTTP client, so the transport options
 * must be final before that client is created.
 */
#include "prometheus/service.h"

#include "base/http_header.h"
#include "config/config.h"
#include "httpclient/default_middlewares.h"
#include "prometheus/client/transport_options.h"
#include "prometheus/health/health.h"
#include "prometheus/instrumentation/request_counter.h"

namespace tarnix::prometheus {
namespace {

using backend::instancemgmt::InstanceSharedPtr;

// The cached form of an Instance.
class CachedInstance final : public backend::instancemgmt::Instance {
 public:
  explicit CachedInstance(prometheus::Instance value) : value_(std::move(value)) {}
  const prometheus::Instance& value() const { return value_; }

 private:
  prometheus::Instance value_;
};

}  // namespace

backend::instancemgmt::InstanceFactoryFunc NewInstanceFactory(
    httpclient::ProviderConstSharedPtr provider, log::LoggerSharedPtr logger,
    ExtendOptionsFunc extend) {
  // Captures are held by value, because the factory runs after NewInstanceFactory has returned. An
  // error at any step returns at once, so no half-built instance reaches the manager.
  return [provider = std::move(provider), logger = std::move(logger), extend = std::move(extend)](
             const base::Context& ctx,
             config::DataSourceInstanceSettings settings) -> base::Result<InstanceSharedPtr> {
    base::Result<httpclient::Options> options =
        client::CreateTransportOptions(ctx, settings, logger);
    if (!options.ok()) {
      return errors::Errorf("error creating transport options: %v", options.error());
    }
    // An empty function skips the hook. It gets the options by pointer and must run before
    // provider->New, or its changes would miss the client.
    if (extend) {
      if (base::Error err = extend(ctx, settings, &*options, logger); !err.ok()) {
        return errors::Errorf("error extending transport options: %v", err);
      }
    }
    base::Result<httpclient::ClientSharedPtr> http_client = provider->New(*options);
    if (!http_client.ok()) {
      return errors::Errorf("error creating http client: %v", http_client.error());
    }
    config::FeatureToggles toggles = config::OrvellaConfigFromContext(ctx).FeatureToggles();
    prometheus::Instance inst;
    TARNIX_ASSIGN_OR_RETURN(inst.query_data,
                            querydata::QueryData::New(*http_client, toggles, settings, logger));
    TARNIX_ASSIGN_OR_RETURN(inst.resource, resource::Resource::New(*http_client, settings, logger));
    return InstanceSharedPtr(std::make_shared<CachedInstance>(std::move(inst)));
  };
}

ServiceSharedPtr Service::New(httpclient::ProviderConstSharedPtr provider,
                              log::LoggerSharedPtr logger, ExtendOptionsFunc extend) {
  if (!provider) provider = httpclient::NewProvider(httpclient::ProviderOptions{});
  instrumentation::RequestCounter();
  // The factory gets a copy of logger, since the Service takes over the original afterwards.
  auto manager = backend::instancemgmt::NewInstanceManager(
      NewInstanceFactory(std::move(provider), logger, std::move(extend)));
  return std::make_shared<Service>(std::move(manager), std::move(logger));
}

base::Result<Instance> Service::GetInstance(const base::Context& ctx,
                                            const config::PluginContext& pc) const {
  TARNIX_ASSIGN_OR_RETURN(InstanceSharedPtr inst, manager_->Get(ctx, pc));
  // The manager hands back the base type. Its factory makes only CachedInstance objects, so a
  // failed cast is a broken invariant and ends in a panic, not an error result.
  auto* cached = dynamic_cast<const CachedInstance*>(inst.get());
  if (cached == nullptr)
    base::ThrowPanic("prometheus service: the cached instance has a wrong type");
  // Returns a copy that shares ownership of the resource executor, so a running call does not
  // depend on the manager keeping the entry.
  return cached->value();
}

base::Result<backend::QueryDataResponse> Service::QueryData(
    const base::Context& ctx, const backend::QueryDataRequest& req) const {
  // Checked before GetInstance, so an empty request needs no instance. Each return path calls
  // CountQueryData once: here with an empty response and the error, after a failed lookup with a
  // null response, and after Execute with the real response and no error.
  if (req.queries.empty()) {
    base::Error err = errors::New("query contains no queries");
    backend::QueryDataResponse empty;
    instrumentation::CountQueryData(&empty, err);
    return err;
  }
  base::Result<Instance> inst = GetInstance(ctx, req.plugin_context);
  if (!inst.ok()) {
    instrumentation::CountQueryData(nullptr, inst.error());
    return inst.error();
  }
  backend::QueryDataResponse res = inst->query_data->Execute(ctx, req);
  instrumentation::CountQueryData(&res, base::Error());
  return res;
}

base::Error Service::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                  backend::CallResourceResponseSender& sender) const {
  TARNIX_ASSIGN_OR_RETURN(Instance inst, GetInstance(ctx, req.plugin_context));
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.starts_with(kSearchPathPrefix)) {
    // The limit sits on a context used for search only. ExecuteSearch sends its own responses,
    // whereas the other two paths return one that is sent at the end.
    base::Context search_ctx = httpclient::WithResponseLimit(ctx, kSearchResponseLimit);
    return inst.resource->ExecuteSearch(search_ctx, req, sender);
  }
  // Letter case is ignored, so "Suggestions" is matched as well.
  base::Result<backend::CallResourceResponse> res = base::EqualFoldAscii(req.path, "suggestions")
                                                        ? inst.resource->GetSuggestions(ctx, req)
                                                        : inst.resource->Execute(ctx, req);
  if (!res.ok()) return res.error();
  return sender.Send(*res);
}

base::Result<backend::CheckHealthResult> Service::CheckHealth(
    const base::Context& ctx, const backend::CheckHealthRequest& req) const {
  base::Result<Instance> inst = GetInstance(ctx, req.plugin_context);
  // A failed lookup goes through HealthResult here, while the other methods return the error
  // itself.
  if (!inst.ok()) return health::HealthResult("error getting datasource info", inst.error());
  return health::CheckHealth(ctx, req, *inst->query_data, *inst->resource, *logger_);
}

base::Result<health::BuildInfoResponse> Service::GetBuildInfo(
    const base::Context& ctx, const health::BuildInfoRequest& req) const {
  TARNIX_ASSIGN_OR_RETURN(Instance inst, GetInstance(ctx, req.plugin_context));
  return health::GetBuildInfo(ctx, *inst.resource, req.plugin_context);
}

base::Result<health::Heuristics> Service::GetHeuristics(
    const base::Context& ctx, const health::HeuristicsRequest& req) const {
  TARNIX_ASSIGN_OR_RETURN(Instance inst, GetInstance(ctx, req.plugin_context));
  // What FromContext returns is a temporary that lives until the full expression ends, so it lasts
  // for the whole call.
  return health::GetHeuristics(ctx, *inst.resource, req.plugin_context, *logger_->FromContext(ctx));
}

// Only logs; the manager and its instances stay as they are.
void Service::Dispose() const { logger_->Debug("Disposing the instance..."); }

}  // namespace tarnix::prometheus
