/*
 * Signs outgoing HTTP requests with AWS Signature Version 4 as one link in a chain of round
 * trippers. CreateMiddleware wraps the next round tripper when the client has SigV4 options;
 * RoundTrip then gets a configuration from the provider, retrieves credentials from it, signs the
 * request in place and passes it on. A failure at one of these steps ends the request before the
 * next round tripper is called. The round trippers of one middleware share its signer and clock,
 * while service, region and settings are worked out for each from its client's options.
 */
#include "aws/sigv4_middleware.h"

#include <exception>
#include <utility>

#include "config/error_source.h"

namespace tarnix::aws {
namespace {

// What a signing round tripper needs of the client's options, worked out once when the round
// tripper is made (round trippers are made per request when the middleware comes from a call's
// context, so the whole client options are not copied).
struct SigningSetup {
  // The configured region is used twice: "default" leaves `region` empty here, but `settings`
  // still carries the word "default" to the provider.
  SigningSetup(const httpclient::SigV4Config& sigv4,
               const std::optional<httpclient::proxy::Options>& proxy_options)
      : settings(SettingsFromSigV4Config(sigv4, proxy_options)),
        service(sigv4.service.empty() ? std::string(kDefaultSigV4Service) : sigv4.service),
        region(sigv4.region == "default" ? std::string() : sigv4.region) {}

  Settings settings;
  std::string service;
  // The configured region; empty: the region of the loaded configuration.
  std::string region;
};

class SignerRoundTripper : public httpclient::RoundTripper {
 public:
  // `http_options.sigv4` must hold a value, as it is dereferenced without a check;
  // CreateMiddleware tests it first.
  SignerRoundTripper(const httpclient::Options& http_options,
                     httpclient::RoundTripperSharedPtr next, ConfigProviderSharedPtr provider,
                     std::shared_ptr<const SignerMiddleware::Signing> signing)
      : setup_(*http_options.sigv4, http_options.proxy_options),
        next_(std::move(next)),
        provider_(std::move(provider)),
        signing_(std::move(signing)) {}

  base::Result<httpclient::ResponsePtr> RoundTrip(httpclient::Request& req) override {
    // Exceptions thrown while loading, signing or sending become error results here, so callers
    // have one kind of failure to handle.
    try {
      const base::Context& ctx = req.context;
      auto cfg = provider_->GetConfig(ctx, setup_.settings);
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
    // The signer covers the headers it finds on the request, so it is given an empty map. A signed
    // header that was changed on the way to AWS would make the signature invalid.
    httpclient::Header saved = std::move(req.header);
    req.header = httpclient::Header();
    // The body is held in memory, so hashing it leaves it intact for sending.
    std::string body_hash;
    if (req.has_body && !req.body.empty()) body_hash = HexSHA256(req.body);
    // `hash` may be a view into `body_hash`, which therefore has to live until the signer has
    // returned.
    std::string_view hash = body_hash.empty() ? kEmptyPayloadHash : std::string_view(body_hash);
    std::vector<SignerOptionFunc> per_call;
    if (setup_.service == "s3") {
      // Set before signing, so that the signature covers this header too; S3 expects it on signed
      // requests.
      req.header.Set("X-Amz-Content-Sha256", std::string(hash));
      per_call.push_back([](SignerOptions& o) { o.disable_uri_path_escaping = true; });
    }
    const std::string& region = setup_.region.empty() ? cfg.region : setup_.region;
    // Both branches below store their result instead of returning, so the request gets its own
    // headers back after a failed signing as well.
    base::Error err;
    if (region.empty()) {
      err = config::DownstreamError(base::Error::New(
          "sigv4: no region: set the SigV4 region of the data source, AWS_REGION or the "
          "profile's region"));
    } else {
      err = signing_->signer.SignHTTP(creds, req, hash, setup_.service, region, signing_->clock(),
                                      per_call);
    }
    // The request's own headers replace the signer's of the same name: the signer's few
    // headers go into the set-aside map where it has no entry of that name.
    for (auto& [name, values] : req.header.map()) saved.map().try_emplace(name, std::move(values));
    req.header = std::move(saved);
    return err;
  }

  const SigningSetup setup_;
  httpclient::RoundTripperSharedPtr next_;
  ConfigProviderSharedPtr provider_;
  std::shared_ptr<const SignerMiddleware::Signing> signing_;
};

}  // namespace

SignerMiddleware::SignerMiddleware(SigV4MiddlewareOptions options) : options_(std::move(options)) {
  // The default has to be in place before `signing_` is built, because Signing holds its own copy
  // of the clock.
  if (!options_.clock) options_.clock = [] { return base::Now(); };
  signing_ =
      std::make_shared<const Signing>(Signing{Signer(options_.signer_options), options_.clock});
}

httpclient::RoundTripperSharedPtr SignerMiddleware::CreateMiddleware(
    const httpclient::Options& opts, httpclient::RoundTripperSharedPtr next) const {
  if (!opts.sigv4) return next;
  ConfigProviderSharedPtr provider = options_.provider ? options_.provider : NewConfigProvider();
  // The round tripper shares ownership of `signing_`, so it can outlive the middleware that made
  // it.
  return std::make_shared<SignerRoundTripper>(opts, std::move(next), std::move(provider), signing_);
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
