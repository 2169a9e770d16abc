// RoundTripperFunc: a RoundTripper made from a function. As reentrant as the function it
// wraps.
#pragma once

#include <functional>

#include "httpclient/round_tripper.h"

namespace tarnix::httpclient {

// A function usable as a RoundTripper.
class RoundTripperFunc : public RoundTripper {
 public:
  using Func = std::function<Result<ResponsePtr>(Request&)>;
  explicit RoundTripperFunc(Func fn);
  Result<ResponsePtr> RoundTrip(Request& req) override;

 private:
  Func fn_;
};

// A shared RoundTripperFunc over `fn`.
RoundTripperSharedPtr MakeRoundTripper(RoundTripperFunc::Func fn);

}  // namespace tarnix::httpclient
