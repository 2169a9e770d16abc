// Duration texts of the AWS policy ("15m", "1h30m", "2d"): a whole number with one of the
// units d, w, M, y, or the standard syntax of signed decimal numbers with the units ns, us,
// µs, ms, s, m, h. Pure and thread-safe.
#pragma once

#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace tarnix::aws {

base::Result<base::Duration> ParsePolicyDuration(std::string_view text);

}  // namespace tarnix::aws
