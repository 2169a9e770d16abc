// The mapping between errors of the handlers and gRPC statuses of the service adapters.
//
// Thread-safety: pure functions.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace tarnix::backend {

// The gRPC status for an error: a GRPCStatusError keeps its code, message and details; any
// other error becomes Unknown with the error's text; no error is OK.
grpc::Status ToGRPCStatus(const base::Error& err);
// For a downstream error, or an error marked "plugin": a gRPC status error with code Unknown,
// the error's text and a google.rpc.ErrorInfo detail with metadata {"errorSource": source}.
// Any other error is returned unchanged.
base::Error EnrichWithErrorSourceInfo(const base::Error& err);
// The gRPC status error Unavailable "the stream is closed" (a write to a gone client).
base::Error StreamClosed();
// The status Unimplemented "not implemented" of a service without a handler.
grpc::Status NotImplemented();

}  // namespace tarnix::backend
