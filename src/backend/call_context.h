// CallContext: the context of one gRPC server call. It carries the call's incoming metadata,
// ends at the call's deadline, and is cancelled when the client cancels the call (noticed by
// the CancelWatcher) or when the CallContext is destroyed.
//
// Thread-safety: a CallContext belongs to the thread that runs the call; the context it hands
// out may be used from any thread until the call ends.
#pragma once

#include <grpcpp/server_context.h>

#include <map>
#include <string>

#include "base/context.h"

namespace tarnix::backend {

// The incoming gRPC metadata of a call: lower-case key -> values in order.
using GRPCMetadata = std::multimap<std::string, std::string>;

class CallContext {
 public:
  explicit CallContext(grpc::ServerContextBase* server_context,
                       const base::Context& parent = base::Context());
  // Unregisters from the cancel watcher and cancels the context; must run before the server
  // context goes away.
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

// The metadata stored for the call (empty when none).
const GRPCMetadata& IncomingMetadataFromContext(const base::Context& ctx);
base::Context WithIncomingMetadata(const base::Context& ctx, GRPCMetadata md);

}  // namespace tarnix::backend
