/*
 * Builds the User-Agent header text; an empty list gives an empty string.
 */
#include "aws/config.h"

namespace tarnix::aws {

std::string Config::UserAgentHeader() const {
  std::string out;
  for (const auto& e : user_agent) {
    if (!out.empty()) out.push_back(' ');
    out += e;
  }
  return out;
}

}  // namespace tarnix::aws
