/*
 * Derives a call's context in layers: the parent, then the metadata, then a real deadline, then a
 * cancellable child that is handed out. The child's cancel function also goes to the
 * CancelWatcher, and the destructor ends that registration before it cancels. The metadata key is
 * private to this file, so other code goes through the two free functions.
 */
#include "backend/call_context.h"

#include <chrono>

#include "backend/cancel_watcher.h"

namespace tarnix::backend {

namespace {

const base::ContextKey<GRPCMetadata> kIncomingMetadataKey("incoming grpc metadata");

}  // namespace

CallContext::CallContext(grpc::ServerContextBase* sc, const base::Context& parent) {
  base::Context ctx = parent;
  if (sc != nullptr) {
    GRPCMetadata md;
    for (const auto& [k, v] : sc->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    ctx = WithIncomingMetadata(ctx, std::move(md));
    auto deadline = sc->deadline();
    // An unset deadline is far in the future; only real ones are copied.
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
      auto [child, cancel] =
          ctx.WithDeadline(std::chrono::time_point_cast<base::Duration>(deadline));
      ctx = child;
      cancel_ = cancel;
    }
  }
  auto [child, cancel] = ctx.WithCancel();
  ctx_ = child;
  base::CancelFunc deadline_cancel = cancel_;
  // Ends the handed-out child first, then the deadline context above it; deadline_cancel is empty
  // when no deadline was copied.
  cancel_ = [cancel, deadline_cancel] {
    cancel();
    if (deadline_cancel) deadline_cancel();
  };
  if (sc != nullptr) watch_id_ = CancelWatcher::Get().Register(sc, cancel);
}

CallContext::~CallContext() {
  // Comes before the cancel so that the watcher stops asking the server context; 0 means the call
  // was never registered.
  if (watch_id_ != 0) CancelWatcher::Get().Unregister(watch_id_);
  if (cancel_) cancel_();
}

const GRPCMetadata& IncomingMetadataFromContext(const base::Context& ctx) {
  // Never freed, so the returned reference stays valid even during static destruction.
  static const GRPCMetadata* const kEmpty = new GRPCMetadata();
  const GRPCMetadata* md = ctx.Value(kIncomingMetadataKey);
  return md ? *md : *kEmpty;
}

base::Context WithIncomingMetadata(const base::Context& ctx, GRPCMetadata md) {
  return ctx.With(kIncomingMetadataKey, std::move(md));
}

}  // namespace tarnix::backend
