// AWS credentials and the interface of their providers: a provider hands out an access key, a
// secret key, an optional session token and, for temporary credentials, their expiry. The
// record is a plain value; providers are shared by concurrent requests and must be
// thread-safe. Secrets never appear in the texts of errors these types produce.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"

namespace tarnix::aws {

// The current time; tests give a clock of their own.
using ClockFunc = std::function<base::Time()>;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  // Where the credentials came from ("StaticCredentials", "AssumeRoleProvider", ...).
  std::string source;
  // Absent: the credentials do not expire.
  std::optional<base::Time> expires;

  bool HasKeys() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Fetches credentials; blocks at most until the context ends or the provider's own
  // time-outs pass. Errors name the provider and never contain secrets.
  virtual base::Result<Credentials> Retrieve(const base::Context& ctx) = 0;
};
using CredentialsProviderSharedPtr = std::shared_ptr<CredentialsProvider>;

// A provider that returns the given values (source "StaticCredentials"). Fails with
// "static credentials are empty" when the access key or the secret key is empty.
CredentialsProviderSharedPtr NewStaticCredentialsProvider(std::string access_key_id,
                                                          std::string secret_access_key,
                                                          std::string session_token);

// Reads an ISO 8601 UTC time as AWS services write expiry times ("2024-05-01T12:00:00Z",
// optional fractional seconds, "Z" or a numeric offset).
base::Result<base::Time> ParseAWSTime(std::string_view text);

}  // namespace tarnix::aws
