// Helpers shared by the metadata credential providers (container endpoint, instance metadata):
// one bounded HTTP exchange, and reading the JSON credential document both services return.
// Pure apart from the exchange; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "base/context.h"
#include "base/format.h"
#include "httpclient/client.h"

namespace tarnix::aws {

struct MetadataReply {
  int status = 0;
  std::string body;
};

// Sends one request and reads the whole reply (at most 1 MiB) within `timeout`.
base::Result<MetadataReply> MetadataExchange(
    const httpclient::ClientSharedPtr& client, const base::Context& ctx, const std::string& method,
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    base::Duration timeout);

// Reads {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} (the error names the field
// that is missing, never a value).
base::Result<Credentials> ParseCredentialsJSON(std::string_view text, const std::string& source);

}  // namespace tarnix::aws
