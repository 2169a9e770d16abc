/*
 * Adapts a function to the RoundTripper interface: MakeRoundTripper moves it into a shared object
 * whose RoundTrip calls it and returns its result unchanged.
 */
#include "httpclient/round_tripper_func.h"

#include <utility>

namespace tarnix::httpclient {

RoundTripperFunc::RoundTripperFunc(Func fn) : fn_(std::move(fn)) {}

Result<ResponsePtr> RoundTripperFunc::RoundTrip(Request& req) { return fn_(req); }

RoundTripperSharedPtr MakeRoundTripper(RoundTripperFunc::Func fn) {
  return std::make_shared<RoundTripperFunc>(std::move(fn));
}

}  // namespace tarnix::httpclient
