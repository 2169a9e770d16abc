// The endpoint of a host call: the name of the kind of call ("queryData", "callResource", ...)
// that the handler chain stores in the call context, so that everything below it (logs,
// metrics, outgoing HTTP requests) can tell which host operation it serves.
//
// Thread-safety: Endpoint values are immutable; the context entry is read-only once set.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"

namespace tarnix::config {

// The kind of a host call ("queryData", "callResource", ...).
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string value) : value_(std::move(value)) {}
  bool IsEmpty() const { return value_.empty(); }
  const std::string& String() const { return value_; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string value_;
};

inline const Endpoint kEndpointQueryData{"queryData"};
inline const Endpoint kEndpointQueryChunkedData{"queryChunkedData"};
inline const Endpoint kEndpointCallResource{"callResource"};
inline const Endpoint kEndpointCollectMetrics{"collectMetrics"};
inline const Endpoint kEndpointCheckHealth{"checkHealth"};
inline const Endpoint kEndpointSubscribeStream{"subscribeStream"};
inline const Endpoint kEndpointPublishStream{"publishStream"};
inline const Endpoint kEndpointRunStream{"runStream"};
inline const Endpoint kEndpointValidateAdmission{"validateAdmission"};
inline const Endpoint kEndpointMutateAdmission{"mutateAdmission"};
inline const Endpoint kEndpointConvertObjects{"convertObjects"};

// A child of `ctx` carrying `endpoint`.
base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint);
// The endpoint stored by WithEndpoint (empty when none).
const Endpoint& EndpointFromContext(const base::Context& ctx);

}  // namespace tarnix::config
