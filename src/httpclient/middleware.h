// The round-trip middleware contract: a middleware is a factory that, given the client's
// Options and the next round tripper, returns a round tripper wrapping it. A list of
// middlewares is composed with the first one outermost. Named middlewares must be unique within
// one client. A per-call ("contextual") middleware list travels in the call context.
//
// Thread-safety: middlewares and the round trippers they make are shared by concurrent requests
// and must be reentrant; contexts are immutable, so WithContextualMiddleware never changes the
// list of another context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/http.h"
#include "httpclient/options.h"

namespace tarnix::httpclient {

class Middleware {
 public:
  virtual ~Middleware() = default;
  // Returns a round tripper that wraps `next`.
  virtual RoundTripperSharedPtr CreateMiddleware(const Options& opts,
                                                 RoundTripperSharedPtr next) const = 0;
};

// Implemented by named middlewares, in addition to Middleware.
class MiddlewareName {
 public:
  virtual ~MiddlewareName() = default;
  // The middleware's name, unique within one client.
  virtual std::string Name() const = 0;
};

// A function (options, next) -> round tripper usable as a Middleware.
using MiddlewareFunction =
    std::function<RoundTripperSharedPtr(const Options&, RoundTripperSharedPtr)>;

class MiddlewareFunc : public Middleware {
 public:
  explicit MiddlewareFunc(MiddlewareFunction fn) : fn_(std::move(fn)) {}
  RoundTripperSharedPtr CreateMiddleware(const Options& opts,
                                         RoundTripperSharedPtr next) const override {
    return fn_(opts, std::move(next));
  }

 private:
  MiddlewareFunction fn_;
};

// A named middleware: delegates to the wrapped middleware, named `name`.
class NamedMiddleware : public Middleware, public MiddlewareName {
 public:
  NamedMiddleware(std::string name, MiddlewareConstSharedPtr middleware)
      : name_(std::move(name)), middleware_(std::move(middleware)) {}
  RoundTripperSharedPtr CreateMiddleware(const Options& opts,
                                         RoundTripperSharedPtr next) const override {
    return middleware_->CreateMiddleware(opts, std::move(next));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  MiddlewareConstSharedPtr middleware_;
};

// An unnamed middleware from a function.
MiddlewareConstSharedPtr MakeMiddleware(MiddlewareFunction fn);
// A named middleware from a function.
MiddlewareConstSharedPtr NamedMiddlewareFunc(std::string name, MiddlewareFunction fn);

// The name of a middleware, or nullptr-like empty optional when it is unnamed.
std::optional<std::string> NameOf(const Middleware& middleware);

// Composes `middlewares` around `final` (the first becomes the outermost) and then checks that
// the named middlewares of `opts.middlewares` are unique, failing with
// "middleware with name %s already exists".
Result<RoundTripperSharedPtr> RoundTripperFromMiddlewares(const MiddlewareList& middlewares,
                                                          RoundTripperSharedPtr final,
                                                          const Options& opts);

// A derived context holding the context's contextual list followed by `middlewares`.
base::Context WithContextualMiddleware(const base::Context& ctx, MiddlewareList middlewares);
// The contextual list stored in `ctx` (empty when none).
MiddlewareList ContextualMiddlewareFromContext(const base::Context& ctx);

}  // namespace tarnix::httpclient
