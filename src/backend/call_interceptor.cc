#include "backend/call_interceptor.h"

#include "backend/call_context.h"

namespace tarnix::backend {

namespace {

// One step of a call through the interceptors: interceptor `index` runs with a `next` that
// goes on to the step after it; past the last interceptor the call's body runs.
struct CallStep {
  const std::vector<CallInterceptor>* interceptors;
  size_t index;
  const CallInfo* info;
  const CallNext* body;

  grpc::Status Run(const base::Context& ctx) const {
    if (index == interceptors->size()) return (*body)(ctx);
    CallStep after{interceptors, index + 1, info, body};
    // Holds one pointer, so it needs no allocation.
    CallNext next = [&after](const base::Context& c) { return after.Run(c); };
    return (*interceptors)[index](*info, ctx, next);
  }
};

}  // namespace

grpc::Status RunCallThrough(const AdapterOptions& options, std::string_view method, bool streaming,
                            grpc::ServerContextBase* sc, const CallNext& body) {
  CallContext call(sc);
  CallInfo info{method, streaming, sc};
  CallStep first{&options.interceptors, 0, &info, &body};
  return first.Run(call.ctx());
}

}  // namespace tarnix::backend
