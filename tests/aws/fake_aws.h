// Loopback stand-ins for the AWS endpoints the credential providers call, written from the
// AWS API documentation: STS (query API: AssumeRole, AssumeRoleWithWebIdentity; XML replies
// and ErrorResponse documents), the EC2 instance metadata service (IMDSv2 token by PUT, role
// name and credentials documents, region) and a container credential endpoint (JSON
// credentials behind an Authorization token). One server serves all three; behaviour is set
// through the public fields before use, and counters are atomic. Binds 127.0.0.1 only.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/test_server.h"

namespace tarnix::aws::testing {

class FakeAWS {
 public:
  FakeAWS();
  ~FakeAWS();

  std::string url() const { return server_->url(); }

  // STS: the status and body to answer with instead of credentials (status 0: credentials).
  std::atomic<int> sts_status{0};
  std::string sts_body;  // set before use
  // Lifetime of issued credentials.
  std::atomic<int64_t> lifetime_seconds{3600};
  // IMDS: never answer (until the server stops).
  std::atomic<bool> imds_stall{false};
  std::atomic<bool> imds_require_token{true};
  // Container endpoint: the expected Authorization value ("" accepts any).
  std::string container_token;
  std::string imds_role = "tarnix-test-role";

  std::atomic<int> assume_role_calls{0};
  std::atomic<int> web_identity_calls{0};
  std::atomic<int> imds_token_calls{0};
  std::atomic<int> imds_credential_calls{0};
  std::atomic<int> container_calls{0};

  // Form parameters of the last STS call, and its Authorization header.
  std::map<std::string, std::string> LastSTSParams() const;
  std::string LastSTSAuthorization() const;
  std::string LastUserAgent() const;

  // Keys of the credentials issued by call n of each kind: "ASIAFAKE<kind><n>".
  static std::string IssuedKey(const std::string& kind, int n);

 private:
  tarnix::testing::Reply Handle(const tarnix::testing::ServerRequest& req);
  std::string CredentialsXML(const std::string& action, const std::string& kind, int n) const;
  std::string CredentialsJSON(const std::string& kind, int n) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> last_params_;  // Guarded by mu_.
  std::string last_auth_;                           // Guarded by mu_.
  std::string last_ua_;                             // Guarded by mu_.
  std::unique_ptr<tarnix::testing::TestServer> server_;
};

// The time as AWS writes expiry times.
std::string AWSTime(std::chrono::system_clock::time_point t);

}  // namespace tarnix::aws::testing
