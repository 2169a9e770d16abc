// BaseHandler: a Handler that forwards every operation unchanged to the next handler of the
// chain. Middlewares derive from it and override only the operations they act on.
//
// Thread-safety: holds only the immutable `next`; safe for concurrent calls when `next` is.
#pragma once

#include "backend/handler.h"
#include "backend/operations.h"

namespace tarnix::backend {

class BaseHandler : public Handler {
 public:
  explicit BaseHandler(HandlerSharedPtr next) : next_(std::move(next)) {}

#define TARNIX_FORWARD_RESULT(Op, Interface, Endpoint, Request, Response)            \
  base::Result<Response> Op(const base::Context& ctx, const Request& req) override { \
    return next_->Op(ctx, req);                                                      \
  }
#define TARNIX_FORWARD_SENDER(Op, Interface, Endpoint, Request, Sender)                   \
  base::Error Op(const base::Context& ctx, const Request& req, Sender& sender) override { \
    return next_->Op(ctx, req, sender);                                                   \
  }
  TARNIX_BACKEND_OPERATIONS(TARNIX_FORWARD_RESULT, TARNIX_FORWARD_SENDER)
#undef TARNIX_FORWARD_SENDER
#undef TARNIX_FORWARD_RESULT

 protected:
  const HandlerSharedPtr& next() const { return next_; }

 private:
  HandlerSharedPtr next_;
};

}  // namespace tarnix::backend
