#include "aws/sigv4_middleware.h"

#include <exception>
#include <utility>

#include "config/error_source.h"

namespace tarnix::aws {
namespace {

class SignerRoundTripper : public httpclient::RoundTripper {
 public:
  SignerRoundTripper(httpclient::Options http_options, httpclient::RoundTripperSharedPtr next,
                     ConfigProviderSharedPtr provider, Signer signer, ClockFunc clock)
      : http_options_(std::move(http_options)),
        next_(std::move(next)),
        provider_(std::move(provider)),
        signer_(std::move(signer)),
        clock_(std::move(clock)),
        settings_(SettingsFromSigV4Config(*http_options_.sigv4, http_options_.proxy_options)) {}

  base::Result<httpclient::ResponsePtr> RoundTrip(httpclient::Request& req) override {
    try {
      const base::Context& ctx = req.context;
      auto cfg = provider_->GetConfig(ctx, settings_);
      if (!cfg.ok()) return config::DownstreamError(cfg.error());
      auto creds = (*cfg)->credentials->Retrieve(ctx);
      if (!creds.ok()) return config::DownstreamError(creds.error());
      base::Error err = SignHTTP(**cfg, req, *creds);
      if (!err.ok()) return err;
      return next_->RoundTrip(req);
    } catch (const std::exception& e) {
      return errors::Errorf("panic caught in SignerRoundTripper.RoundTrip(): %v", e.what());
    } catch (...) {
      return errors::Errorf("panic caught in SignerRoundTripper.RoundTrip(): %v",
                            "unknown exception");
    }
  }

 private:
  base::Error SignHTTP(const Config& cfg, httpclient::Request& req,
                       const Credentials& creds) const {
    const httpclient::SigV4Config& sigv4 = *http_options_.sigv4;
    httpclient::Header saved = std::move(req.header);
    req.header = httpclient::Header();
    // The body is held in memory, so hashing it leaves it intact for sending.
    std::string hash =
        req.has_body && !req.body.empty() ? HexSHA256(req.body) : std::string(kEmptyPayloadHash);
    std::string service = sigv4.service.empty() ? std::string(kDefaultSigV4Service) : sigv4.service;
    std::vector<SignerOptionFunc> per_call;
    if (service == "s3") {
      req.header.Set("X-Amz-Content-Sha256", hash);
      per_call.push_back([](SignerOptions& o) { o.disable_uri_path_escaping = true; });
    }
    // The configured region; without one, the region of the loaded configuration.
    std::string region = sigv4.region;
    if (region.empty() || region == "default") region = cfg.region;
    base::Error err;
    if (region.empty()) {
      err = config::DownstreamError(base::Error::New(
          "sigv4: no region: set the SigV4 region of the data source, AWS_REGION or the "
          "profile's region"));
    } else {
      err = signer_.SignHTTP(creds, req, hash, service, region, clock_(), per_call);
    }
    for (auto& [name, values] : saved.map()) req.header.map()[name] = std::move(values);
    return err;
  }

  httpclient::Options http_options_;
  httpclient::RoundTripperSharedPtr next_;
  ConfigProviderSharedPtr provider_;
  Signer signer_;
  ClockFunc clock_;
  Settings settings_;
};

}  // namespace

SignerMiddleware::SignerMiddleware(SigV4MiddlewareOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return base::Now(); };
}

httpclient::RoundTripperSharedPtr SignerMiddleware::CreateMiddleware(
    const httpclient::Options& opts, httpclient::RoundTripperSharedPtr next) const {
  if (!opts.sigv4) return next;
  ConfigProviderSharedPtr provider = options_.provider ? options_.provider : NewConfigProvider();
  return std::make_shared<SignerRoundTripper>(opts, std::move(next), std::move(provider),
                                              Signer(options_.signer_options), options_.clock);
}

httpclient::MiddlewareConstSharedPtr NewSigV4Middleware(
    ConfigProviderSharedPtr provider, std::vector<SignerOptionFunc> signer_options) {
  SigV4MiddlewareOptions o;
  o.provider = std::move(provider);
  o.signer_options = std::move(signer_options);
  return std::make_shared<SignerMiddleware>(std::move(o));
}

httpclient::MiddlewareConstSharedPtr NewSigV4Middleware(SigV4MiddlewareOptions options) {
  return std::make_shared<SignerMiddleware>(std::move(options));
}

Settings SettingsFromSigV4Config(const httpclient::SigV4Config& sigv4,
                                 const std::optional<httpclient::proxy::Options>& proxy_options) {
  Settings s;
  s.auth_type = sigv4.auth_type;
  s.access_key = sigv4.access_key;
  s.secret_key = sigv4.secret_key;
  s.session_token = sigv4.session_token;
  s.region = sigv4.region;
  s.credentials_profile = sigv4.profile;
  s.assume_role_arn = sigv4.assume_role_arn;
  s.external_id = sigv4.external_id;
  s.proxy_options = proxy_options;
  return s;
}

}  // namespace tarnix::aws
