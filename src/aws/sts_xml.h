// Reading the XML replies of STS: the credentials of AssumeRole and AssumeRoleWithWebIdentity
// results, and the code and message of an error reply. Streaming (expat), bounded by the
// reply's size; pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "base/result.h"

namespace tarnix::aws {

struct STSErrorReply {
  std::string type;
  std::string code;
  std::string message;
  std::string request_id;
};

// The credentials of a successful reply (AccessKeyId, SecretAccessKey, SessionToken and
// Expiration under Credentials). Fails for text that is not XML or lacks any of the four.
base::Result<Credentials> ParseSTSCredentialsXML(std::string_view xml);
// The error of an ErrorResponse document; nullopt when the text is not one.
std::optional<STSErrorReply> ParseSTSErrorXML(std::string_view xml);

}  // namespace tarnix::aws
