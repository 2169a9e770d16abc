/*
 * Serves the host's calls for one data source by forwarding them to the library service under a
 * derived context. ContextualMiddlewares builds that context anew for each call, so the response
 * limit, signing and user header travel with the call and not with the service. NewDatasource
 * reads the JSON options once and gives the service ExtendClientOptions as a hook, which fills in
 * the signing service name of the client options it is handed. Nothing in the object changes after
 * construction, so calls share it without a lock.
 */
#include "plugin/datasource.h"

#include "base/http_header.h"
#include "config/config.h"
#include "httpclient/default_middlewares.h"
#include "httpclient/provider.h"
#include "plugin/sigv4.h"
#include "prometheus/client/utils.h"

namespace tarnix::plugin {
namespace {

using backend::HTTPHeaders;

// The first value of `name` in `headers`, names compared without regard to case.
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  // A matching key with an empty value list is skipped and the search goes on, so another spelling
  // of the same name can still supply the value. An empty result stands for both "absent" and
  // "present but empty".
  for (const auto& [key, values] : headers) {
    if (base::EqualFoldAscii(key, name) && !values.empty()) return values.front();
  }
  return std::string();
}

// Changes the request in place before passing it on. A non-empty value that the request already
// carries wins over the configured one.
class ForwardHeaderRoundTripper final : public httpclient::RoundTripper {
 public:
  ForwardHeaderRoundTripper(std::string name, std::string value,
                            httpclient::RoundTripperSharedPtr next)
      : name_(std::move(name)), value_(std::move(value)), next_(std::move(next)) {}
  base::Result<httpclient::ResponsePtr> RoundTrip(httpclient::Request& req) override {
    if (req.header.Get(name_).empty()) req.header.Set(name_, value_);
    return next_->RoundTrip(req);
  }

 private:
  std::string name_;
  std::string value_;
  httpclient::RoundTripperSharedPtr next_;
};

}  // namespace

httpclient::MiddlewareConstSharedPtr ForwardHeaderMiddleware(std::string name, std::string value) {
  return httpclient::MakeMiddleware(
      [name = std::move(name), value = std::move(value)](const httpclient::Options&,
                                                         httpclient::RoundTripperSharedPtr next) {
        // The captured strings are const inside this lambda and are copied, not moved, into each
        // round tripper. One middleware can therefore wrap several transports, and no round
        // tripper depends on the middleware's lifetime.
        return httpclient::RoundTripperSharedPtr(
            std::make_shared<ForwardHeaderRoundTripper>(name, value, std::move(next)));
      });
}

base::Context Datasource::ContextualMiddlewares(const base::Context& ctx,
                                                const HTTPHeaders* headers) const {
  // The limit is read from the context of this very call, so a host that sends a new configuration
  // is followed without rebuilding the data source.
  int64_t limit = config::OrvellaConfigFromContext(ctx).ResponseLimit();
  httpclient::MiddlewareList list;
  list.push_back(std::make_shared<httpclient::NamedMiddleware>(
      std::string(httpclient::kResponseLimitMiddlewareName),
      httpclient::ResponseLimitMiddleware(limit)));
  list.push_back(SigV4Middleware(aws_provider_));
  // Three conditions must hold: the option is on, the caller has host headers (GetBuildInfo and
  // GetHeuristics pass null), and the user value is not empty. The value is moved into the
  // middleware, so the headers need not outlive this function.
  if (forward_user_ && headers != nullptr) {
    if (std::string user = HeaderValue(*headers, kUserHeader); !user.empty()) {
      list.push_back(ForwardHeaderMiddleware(std::string(kUserHeader), std::move(user)));
    }
  }
  return httpclient::WithContextualMiddleware(ctx, std::move(list));
}

base::Result<backend::QueryDataResponse> Datasource::QueryData(
    const base::Context& ctx, const backend::QueryDataRequest& req) {
  HTTPHeaders headers = req.GetHTTPHeaders();
  return service_->QueryData(ContextualMiddlewares(ctx, &headers), req);
}

base::Error Datasource::CallResource(const base::Context& ctx,
                                     const backend::CallResourceRequest& req,
                                     backend::CallResourceResponseSender& sender) {
  HTTPHeaders headers = req.GetHTTPHeaders();
  return service_->CallResource(ContextualMiddlewares(ctx, &headers), req, sender);
}

base::Result<backend::CheckHealthResult> Datasource::CheckHealth(
    const base::Context& ctx, const backend::CheckHealthRequest& req) {
  HTTPHeaders headers = req.GetHTTPHeaders();
  return service_->CheckHealth(ContextualMiddlewares(ctx, &headers), req);
}

base::Result<prometheus::health::BuildInfoResponse> Datasource::GetBuildInfo(
    const base::Context& ctx, const prometheus::health::BuildInfoRequest& req) {
  return service_->GetBuildInfo(ContextualMiddlewares(ctx, nullptr), req);
}

base::Result<prometheus::health::Heuristics> Datasource::GetHeuristics(
    const base::Context& ctx, const prometheus::health::HeuristicsRequest& req) {
  return service_->GetHeuristics(ContextualMiddlewares(ctx, nullptr), req);
}

base::Result<backend::instancemgmt::InstanceSharedPtr> NewDatasource(
    const base::Context&, config::DataSourceInstanceSettings settings) {
  log::LoggerSharedPtr logger = log::NewLogger("logger", "tsdb.tarnix");
  logger->Debug("Initializing");
  bool forward_user = false;
  // Empty settings skip decoding altogether and leave forwarding off.
  if (!settings.json_data.empty()) {
    TARNIX_ASSIGN_OR_RETURN(base::JSON json, prometheus::client::GetJsonData(settings));
    auto it = json.find(std::string(kForwardUserOption));
    if (it != json.end()) {
      // An absent field means false, but a present one must be a JSON boolean: the text "true",
      // the number 1 or null fails the construction instead of being converted.
      if (!it->is_boolean()) {
        return errors::New("the field '" + std::string(kForwardUserOption) + "' should be a bool");
      }
      forward_user = it->get<bool>();
    }
  }
  prometheus::ServiceSharedPtr service = prometheus::Service::New(
      httpclient::NewProvider(httpclient::ProviderOptions{}), logger, ExtendClientOptions);
  // The config provider is created once per data source here and then shared by the signing
  // middleware of every call.
  return backend::instancemgmt::InstanceSharedPtr(
      std::make_shared<Datasource>(std::move(service), forward_user, aws::NewConfigProvider()));
}

base::Error ExtendClientOptions(const base::Context&,
                                const config::DataSourceInstanceSettings& settings,
                                httpclient::Options* options, const log::LoggerSharedPtr&) {
  // Without SigV4 the JSON is not decoded at all, so a decoding error can come only from data
  // sources that sign.
  if (options == nullptr || !options->sigv4) return base::Error();
  TARNIX_ASSIGN_OR_RETURN(base::JSON json, prometheus::client::GetJsonData(settings));
  std::string service(kDefaultSigV4Service);
  auto it = json.find(std::string(kSigV4ServiceOption));
  // For example, a text "es" replaces the default, while "", 5 or a missing field leaves "aps".
  // The type is tested before the value is read as a string.
  if (it != json.end() && it->is_string() && !it->get<std::string>().empty()) {
    service = it->get<std::string>();
  }
  options->sigv4->service = service;
  return base::Error();
}

}  // namespace tarnix::plugin
