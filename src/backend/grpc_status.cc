/*
 * Translates handler errors into gRPC statuses. EnrichWithErrorSourceInfo serializes the error
 * source into the details of a status error, and ToGRPCStatus later copies those details out
 * untouched, so the source reaches the client only if enrichment has run first.
 */
#include "backend/grpc_status.h"

#include "config/error_source.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace tarnix::backend {

using base::Error;

grpc::Status ToGRPCStatus(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  if (const auto* st = errors::As<config::GRPCStatusError>(err)) {
    // The bare status message is used only when the status error is the outermost one. If it is
    // wrapped, the outer text is sent, so context added by wrapping survives beside the inner code
    // and details.
    const std::string& message = err.impl() == st ? st->status_message() : err.Message();
    return grpc::Status(static_cast<grpc::StatusCode>(st->code()), message, st->details());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

Error EnrichWithErrorSourceInfo(const Error& err) {
  if (err.ok()) return err;
  config::ErrorSource source;
  // Downstream is tested first and wins when both checks would match.
  if (config::IsDownstreamError(err)) {
    source = config::kErrorSourceDownstream;
  } else if (config::HasErrorSource(err, config::kErrorSourcePlugin)) {
    source = config::kErrorSourcePlugin;
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source.value();
  google::rpc::Status status;
  status.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  status.set_message(err.Message());
  // If the detail cannot be packed or serialized, the caller still gets the original error.
  if (!status.add_details()->PackFrom(info)) return err;
  std::string details;
  if (!status.SerializeToString(&details)) return err;
  return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNKNOWN), err.Message(),
                               std::move(details));
}

Error StreamClosed() {
  return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                               "the stream is closed");
}

grpc::Status NotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

}  // namespace tarnix::backend
