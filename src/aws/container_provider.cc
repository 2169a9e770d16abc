/*
 * Fetches credentials over HTTP from a container credential endpoint named by environment
 * variables. Retrieve picks the URL, checks its host, finds the authorization token, sends one GET
 * and parses the JSON reply. Nothing is kept between calls: variables and token file are read each
 * time, so a changed token is picked up. Failures come back as downstream errors.
 */
#include "aws/container_provider.h"

#include <fstream>
#include <sstream>

#include "aws/metadata_http.h"
#include "config/error_source.h"

namespace tarnix::aws {
namespace {

constexpr const char* kRelativeURI = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
constexpr const char* kFullURI = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
constexpr const char* kTokenFile = "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE";
constexpr const char* kToken = "AWS_CONTAINER_AUTHORIZATION_TOKEN";

// With https the host is not restricted. Plain http needs one of the hosts tested below, because
// the request may carry the authorization token unencrypted.
bool AllowedHost(const httpclient::URL& u) {
  if (u.scheme == "https") return true;
  std::string h = u.Hostname();
  if (h == "localhost" || h == "::1" || h.starts_with("127.")) return true;
  return h == "169.254.170.2" || h == "169.254.170.23" || h == "fd00:ec2::23";
}

class ContainerProvider : public CredentialsProvider {
 public:
  ContainerProvider(EnvironmentConstSharedPtr env, httpclient::ClientSharedPtr client,
                    std::string ua, base::Duration timeout)
      : env_(std::move(env)), client_(std::move(client)), ua_(std::move(ua)), timeout_(timeout) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto fail = [](const std::string& what) {
      return config::DownstreamError(base::Error::New("container credentials: " + what));
    };
    std::string url;
    if (std::string rel = env_->Get(kRelativeURI); !rel.empty()) {
      // The relative variable wins over the full one and skips the host check, as the host is
      // fixed here. The added slash keeps the value out of the host part: "creds" and "/creds"
      // both give the path /creds.
      url = "http://169.254.170.2" + (rel[0] == '/' ? rel : "/" + rel);
    } else {
      url = env_->Get(kFullURI);
      auto u = httpclient::ParseURL(url);
      if (url.empty() || !u.ok() || (u->scheme != "http" && u->scheme != "https")) {
        return fail("invalid endpoint URL in " + std::string(kFullURI));
      }
      if (!AllowedHost(*u)) {
        return fail("the endpoint host " + base::Quote(u->Hostname()) +
                    " is not allowed: it must be a loopback address, an ECS or EKS credential "
                    "address, or use https");
      }
    }
    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"}};
    if (!ua_.empty()) headers.emplace_back("User-Agent", ua_);
    std::string token;
    // A named token file wins over the token variable, and one that cannot be read fails the call
    // instead of falling back to it.
    if (std::string file = env_->Get(kTokenFile); !file.empty()) {
      std::ifstream f(file, std::ios::binary);
      std::stringstream ss;
      if (f) ss << f.rdbuf();
      if (!f || f.bad())
        return fail("cannot read the authorization token file " + base::Quote(file));
      token = ss.str();
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    } else {
      token = env_->Get(kToken);
    }
    // A line break inside the value would split the header. A file holding "abc\n" has been
    // trimmed to "abc" by now, but "a\nb" fails, as does a variable ending in a line break.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return fail("the authorization token holds a line break");
    }
    if (!token.empty()) headers.emplace_back("Authorization", token);
    auto reply = MetadataExchange(client_, ctx, "GET", url, headers, timeout_);
    if (!reply.ok()) {
      return config::DownstreamError(
          errors::Errorf("container credentials: request failed: %w", reply.error()));
    }
    if (reply->status != 200) {
      return fail(base::Sprintf("the endpoint answered with status %d", reply->status));
    }
    auto c = ParseCredentialsJSON(reply->body, "ContainerCredentials");
    if (!c.ok()) return fail(c.error().Message());
    return c;
  }

 private:
  EnvironmentConstSharedPtr env_;
  httpclient::ClientSharedPtr client_;
  std::string ua_;
  base::Duration timeout_;
};

}  // namespace

// Tells just that a variable is set; Retrieve may still reject its value.
bool ContainerCredentialsConfigured(const Environment& env) {
  return !env.Get(kRelativeURI).empty() || !env.Get(kFullURI).empty();
}

CredentialsProviderSharedPtr NewContainerCredentialsProvider(EnvironmentConstSharedPtr env,
                                                             httpclient::ClientSharedPtr client,
                                                             std::string user_agent,
                                                             base::Duration timeout) {
  return std::make_shared<ContainerProvider>(std::move(env), std::move(client),
                                             std::move(user_agent), timeout);
}

}  // namespace tarnix::aws
