/*
 * Generates the operation methods of two handlers from the shared operation list and builds the
 * chain around a final handler. A call enters MiddlewareHandler, which derives a context from the
 * request's plugin context and passes it, with the request unchanged, to the outermost middleware.
 * Handlers can serve as the final handler, picking its target by handler interface.
 */
#include "backend/middleware.h"

#include "config/config.h"
#include "config/error_source.h"
#include "config/useragent.h"

namespace tarnix::backend {

namespace {

[[noreturn]] void MissingHandler(std::string_view what) {
  base::ThrowPanic(std::string(what) + " handler is not set");
}

}  // namespace

std::shared_ptr<BaseHandler> NewBaseHandler(HandlerSharedPtr next) {
  return std::make_shared<BaseHandler>(std::move(next));
}

// ---- Handlers ----------------------------------------------------------------------------

#define TARNIX_DISPATCH_RESULT(Op, Interface, Endpoint, Request, Response)            \
  base::Result<Response> Handlers::Op(const base::Context& ctx, const Request& req) { \
    Interface* h = For(static_cast<Interface*>(nullptr));                             \
    if (h == nullptr) MissingHandler(#Op);                                            \
    return h->Op(ctx, req);                                                           \
  }
// The null pointer given to For is never dereferenced: its type alone selects the overload at
// compile time, so RunStream and PublishStream both reach stream_handler.
#define TARNIX_DISPATCH_SENDER(Op, Interface, Endpoint, Request, Sender)                   \
  base::Error Handlers::Op(const base::Context& ctx, const Request& req, Sender& sender) { \
    Interface* h = For(static_cast<Interface*>(nullptr));                                  \
    if (h == nullptr) MissingHandler(#Op);                                                 \
    return h->Op(ctx, req, sender);                                                        \
  }
TARNIX_BACKEND_OPERATIONS(TARNIX_DISPATCH_RESULT, TARNIX_DISPATCH_SENDER)
#undef TARNIX_DISPATCH_SENDER
#undef TARNIX_DISPATCH_RESULT

// ---- MiddlewareHandler ----------------------------------------------------------------------

base::Context MiddlewareHandler::SetUpContext(const base::Context& ctx,
                                              const config::Endpoint& endpoint,
                                              const config::PluginContext& pc) {
  // Each step must build on the context returned by the previous one; passing ctx again further
  // down would lose the values added so far.
  base::Context c = config::InitErrorSource(ctx);
  c = config::WithEndpoint(c, endpoint);
  c = config::WithPluginContext(c, pc);
  c = config::ContextWithOrvellaConfig(c, pc.orvella_config);
  c = config::WithUser(c, pc.user);
  return config::useragent::WithUserAgent(c, pc.user_agent);
}

#define TARNIX_SET_UP_RESULT(Op, Interface, Endpoint, Request, Response)                       \
  base::Result<Response> MiddlewareHandler::Op(const base::Context& ctx, const Request& req) { \
    return handler_->Op(SetUpContext(ctx, Endpoint, req.plugin_context), req);                 \
  }
#define TARNIX_SET_UP_SENDER(Op, Interface, Endpoint, Request, Sender)                 \
  base::Error MiddlewareHandler::Op(const base::Context& ctx, const Request& req,      \
                                    Sender& sender) {                                  \
    return handler_->Op(SetUpContext(ctx, Endpoint, req.plugin_context), req, sender); \
  }
TARNIX_BACKEND_OPERATIONS(TARNIX_SET_UP_RESULT, TARNIX_SET_UP_SENDER)
#undef TARNIX_SET_UP_SENDER
#undef TARNIX_SET_UP_RESULT

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerSharedPtr final, const std::vector<HandlerMiddlewareSharedPtr>& middlewares) {
  if (!final) return errors::New("finalHandler cannot be nil");
  HandlerSharedPtr h = std::move(final);
  // With middlewares {A, B} and final handler F, the reverse walk puts B around F, then A around
  // that, so a call passes A, B, F. An empty list leaves F as the whole chain.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = (*it)->CreateHandlerMiddleware(std::move(h));
  }
  // Added last so that the context is set up before even the first middleware runs.
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace tarnix::backend
