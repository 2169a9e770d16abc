// The data source object of this plugin: what the instance management builds for each
// configured data source. It joins the Prometheus query library to request signing: before it
// forwards a host call to its library service, it puts the per-call HTTP middlewares into the
// call's context (the response limit of the host configuration, SigV4 signing and, when the data
// source asks for it, forwarding of the host's "X-Orvella-User" header), and it gives the
// library a hook that sets the SigV4 service name of every HTTP client the library builds.
//
// Thread-safety: a Datasource holds only read-only fields and serves concurrent calls; every
// call derives its own context.
#pragma once

#include <memory>
#include <string_view>

#include "aws/config_provider.h"
#include "backend/handler.h"
#include "backend/instancemgmt.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "httpclient/middleware.h"
#include "httpclient/options.h"
#include "log/log.h"
#include "prometheus/service.h"

namespace tarnix::plugin {

inline constexpr std::string_view kPluginID = "orvella-tarnix-datasource";
inline constexpr std::string_view kUserHeader = "X-Orvella-User";
inline constexpr std::string_view kForwardUserOption = "forwardOrvellaUserHeader";
inline constexpr std::string_view kSigV4ServiceOption = "sigv4Service";
// The SigV4 service name of Amazon Managed Service for Prometheus.
inline constexpr std::string_view kDefaultSigV4Service = "aps";
// The JSON options the data source object reads itself (the library and the HTTP client read
// the others).
inline constexpr std::string_view kDatasourceOptionKeys[] = {kForwardUserOption,
                                                             kSigV4ServiceOption};

class Datasource final : public backend::instancemgmt::Instance,
                         public backend::QueryDataHandler,
                         public backend::CallResourceHandler,
                         public backend::CheckHealthHandler {
 public:
  // `aws_provider` resolves the credentials of signed requests; it lives as long as this object,
  // so credentials are reused by the calls of one data source until shortly before they expire.
  Datasource(prometheus::ServiceSharedPtr service, bool forward_user,
             aws::ConfigProviderSharedPtr aws_provider)
      : service_(std::move(service)),
        forward_user_(forward_user),
        aws_provider_(std::move(aws_provider)) {}

  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override;

  base::Result<prometheus::health::BuildInfoResponse> GetBuildInfo(
      const base::Context& ctx, const prometheus::health::BuildInfoRequest& req);
  base::Result<prometheus::health::Heuristics> GetHeuristics(
      const base::Context& ctx, const prometheus::health::HeuristicsRequest& req);

  bool forward_user() const { return forward_user_; }

  // The call context with the per-call middlewares, in order: "response-limit" with the host's
  // limit, SigV4 signing, and the forwarded user header when enabled and present in `headers`.
  base::Context ContextualMiddlewares(const base::Context& ctx,
                                      const backend::HTTPHeaders* headers) const;

 private:
  prometheus::ServiceSharedPtr service_;
  bool forward_user_ = false;
  aws::ConfigProviderSharedPtr aws_provider_;
};

// The factory handed to the data-source entry. Fails with "error unmarshalling JSONData: %w"
// and "the field 'forwardOrvellaUserHeader' should be a bool".
base::Result<backend::instancemgmt::InstanceSharedPtr> NewDatasource(
    const base::Context& ctx, config::DataSourceInstanceSettings settings);

// The ExtendOptions hook: with SigV4 enabled in `options`, sets its service to the option
// "sigv4Service" ("aps" when absent, empty or not a text). Fails only when JSONData does not
// decode.
base::Error ExtendClientOptions(const base::Context& ctx,
                                const config::DataSourceInstanceSettings& settings,
                                httpclient::Options* options, const log::LoggerSharedPtr& logger);

// A middleware that sets `name` to `value` on requests that have no value for it yet.
httpclient::MiddlewareConstSharedPtr ForwardHeaderMiddleware(std::string name, std::string value);

}  // namespace tarnix::plugin
