// The conversion handler of a plugin that offers query conversion: objects that all read as
// JSON query requests are converted query by query by the QueryConversionHandler; any other
// request goes to the object ConversionHandler (Unimplemented "not implemented" without one).
// The serving layer puts it into the chain's Handlers record, so a conversion served either
// way passes the whole middleware chain.
//
// Thread-safety: holds only its two handlers; safe for concurrent calls when they are.
#pragma once

#include <memory>

#include "backend/handler.h"

namespace tarnix::backend {

class QueryAwareConversionHandler : public ConversionHandler {
 public:
  // `object_handler` may be empty; `query_handler` is required.
  QueryAwareConversionHandler(std::shared_ptr<ConversionHandler> object_handler,
                              std::shared_ptr<QueryConversionHandler> query_handler)
      : object_handler_(std::move(object_handler)), query_handler_(std::move(query_handler)) {}

  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest& req) override;

 private:
  std::shared_ptr<ConversionHandler> object_handler_;
  std::shared_ptr<QueryConversionHandler> query_handler_;
};

}  // namespace tarnix::backend
