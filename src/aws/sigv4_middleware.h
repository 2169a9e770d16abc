// The SigV4 signing middleware, named "sigv4": for clients whose options enable SigV4, every
// request is signed with AWS Signature Version 4 using credentials from a configuration
// provider, then handed on. The request's own headers are set aside while signing (so none of
// them is signed) and put back afterwards, replacing the signer's header of the same name.
// Clients without SigV4 options pass requests through unchanged.
//
// The configuration provider is given by the owner of the middleware: a data source instance
// keeps one provider and builds its middlewares with it, so credentials (and STS or metadata
// look-ups) are reused across the requests of every call until shortly before they expire,
// and are dropped with the instance.
//
// Thread-safety: the middleware and its round trippers are shared by concurrent requests;
// each request is changed only by the thread that sends it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/config_provider.h"
#include "aws/signer.h"
#include "httpclient/middleware.h"

namespace tarnix::aws {

inline constexpr std::string_view kSigV4MiddlewareName = "sigv4";
// The signing name of Amazon Managed Service for Prometheus.
inline constexpr std::string_view kDefaultSigV4Service = "aps";

struct SigV4MiddlewareOptions {
  // Null: a new provider for each composed round tripper (nothing is reused).
  ConfigProviderSharedPtr provider;
  // Null: the system clock.
  ClockFunc clock;
  // Editors of the signer's options.
  std::vector<SignerOptionFunc> signer_options;
};

class SignerMiddleware : public httpclient::Middleware, public httpclient::MiddlewareName {
 public:
  explicit SignerMiddleware(SigV4MiddlewareOptions options);

  // `next` unchanged when opts.sigv4 is absent, else a signing round tripper around it.
  httpclient::RoundTripperSharedPtr CreateMiddleware(
      const httpclient::Options& opts, httpclient::RoundTripperSharedPtr next) const override;
  std::string Name() const override { return std::string(kSigV4MiddlewareName); }

  // The signer and clock, made once and shared by every round tripper of the middleware.
  struct Signing {
    Signer signer;
    ClockFunc clock;
  };

 private:
  SigV4MiddlewareOptions options_;
  std::shared_ptr<const Signing> signing_;
};

// The middleware for a call's contextual list, signing with `provider`'s configurations.
httpclient::MiddlewareConstSharedPtr NewSigV4Middleware(
    ConfigProviderSharedPtr provider, std::vector<SignerOptionFunc> signer_options = {});
httpclient::MiddlewareConstSharedPtr NewSigV4Middleware(SigV4MiddlewareOptions options);

// The Settings of a request signed under `sigv4`, with
// `proxy_options` for the AWS calls.
Settings SettingsFromSigV4Config(const httpclient::SigV4Config& sigv4,
                                 const std::optional<httpclient::proxy::Options>& proxy_options);

}  // namespace tarnix::aws
