/*
 * Obtains temporary AWS credentials by posting a form to the Security Token Service and reading
 * its XML reply. Both public calls end in Call, whose `sign` flag chooses between signing with the
 * source credentials and sending a web identity token in the body. The two providers hold an input
 * and a shared client and make a new call at each Retrieve, the web identity one after reading its
 * token file. Failures come back as downstream errors, and messages taken from an error reply pass
 * through Redact first.
 */
#include "aws/sts_client.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "aws/sts_xml.h"
#include "base/format.h"
#include "config/error_source.h"
#include "httpclient/exchange_recorder.h"

namespace tarnix::aws {
namespace {

// Appends one form field. The name goes in as it is, so it must need no encoding; in the value
// even '/' is encoded, so "role/x" becomes "role%2Fx".
void AddParam(std::string& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body.push_back('&');
  body += name;
  body.push_back('=');
  body += URIEncode(value, false);
}

// Replaces every occurrence of a secret by "[redacted]".
std::string Redact(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    // An empty secret would match at every position and the loop would not end. Empty ones are
    // normal here: an unsigned call has no source credentials, a signed one usually no web
    // identity token.
    if (s.size() < 4) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "[redacted]");
      // Skips the 10 characters of "[redacted]", so that a secret such as "redacted" is not found
      // again inside its own replacement.
      pos += 10;
    }
  }
  return text;
}

// Reads the system time directly, so a clock given in the client's options does not affect the
// name. An example is "tarnix-1714564800000".
std::string DefaultSessionName() {
  return "tarnix-" + std::to_string(base::UnixMillis(base::Now()));
}

}  // namespace

STSClient::STSClient(STSClientOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return base::Now(); };
}

base::Result<Credentials> STSClient::AssumeRole(const base::Context& ctx,
                                                const AssumeRoleInput& in) const {
  return Call(ctx, "AssumeRole", in, true);
}

base::Result<Credentials> STSClient::AssumeRoleWithWebIdentity(const base::Context& ctx,
                                                               const AssumeRoleInput& in) const {
  return Call(ctx, "AssumeRoleWithWebIdentity", in, false);
}

// Works in a fixed order: check the ARN, build the body, make the request and its headers, sign,
// send, then parse. Signing comes after the body and headers are complete because the signature
// covers the body's hash and the headers present, User-Agent excepted.
base::Result<Credentials> STSClient::Call(const base::Context& ctx, std::string_view action,
                                          const AssumeRoleInput& in, bool sign) const {
  auto fail = [&](const std::string& what) {
    return config::DownstreamError(
        base::Error::New("STS " + std::string(action) + " for role " + in.role_arn + ": " + what));
  };
  // This error already names the ARN, so it is returned without the prefix that `fail` adds.
  if (base::Error e = ValidateRoleARN(in.role_arn); !e.ok()) {
    return config::DownstreamError(e);
  }
  std::string body;
  AddParam(body, "Action", action);
  AddParam(body, "Version", "2011-06-15");
  AddParam(body, "RoleArn", in.role_arn);
  AddParam(body, "RoleSessionName",
           in.role_session_name.empty() ? DefaultSessionName() : in.role_session_name);
  if (!in.external_id.empty()) AddParam(body, "ExternalId", in.external_id);
  if (in.duration) {
    // The cast drops fractions of a second: 15 minutes gives "900" and 1500 ms gives "1".
    AddParam(
        body, "DurationSeconds",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*in.duration).count()));
  }
  if (!sign) AddParam(body, "WebIdentityToken", in.web_identity_token);

  std::string url = options_.endpoint;
  // An endpoint that brings its own scheme keeps it; a bare host name gets https.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // The reply carries the new credentials (and a web identity request its token): recordings
  // of the exchange leave both bodies out.
  auto req =
      httpclient::Request::New(httpclient::WithCredentialBodies(ctx), "POST", url, std::move(body));
  if (!req.ok()) return fail("invalid endpoint " + base::Quote(options_.endpoint));
  req->header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req->header.Set("Accept", "text/xml");
  if (!options_.user_agent.empty()) req->header.Set("User-Agent", options_.user_agent);

  // Declared outside the branch because `secrets` below holds views into it until the reply has
  // been handled. It stays empty for an unsigned call.
  Credentials source;
  if (sign) {
    if (!options_.credentials) return fail("no source credentials");
    auto c = options_.credentials->Retrieve(ctx);
    if (!c.ok()) {
      return config::DownstreamError(
          errors::Errorf("STS %s for role %s: failed to get source credentials: %w", action,
                         in.role_arn, c.error()));
    }
    source = *c;
    base::Error e = signer_.SignHTTP(source, *req, HexSHA256(req->body), "sts",
                                     options_.signing_region, options_.clock());
    if (!e.ok()) return fail(e.Message());
  }
  std::vector<std::string_view> secrets = {source.secret_access_key, source.session_token,
                                           in.web_identity_token};

  if (!options_.http_client) return fail("no HTTP client");
  // The request is moved away here and must not be used afterwards.
  auto resp = options_.http_client->Do(std::move(*req));
  if (!resp.ok()) {
    return config::DownstreamError(
        errors::Errorf("STS %s for role %s: %w", action, in.role_arn, resp.error()));
  }
  auto text = httpclient::ReadAll(*(*resp)->body);
  (void)(*resp)->body->Close();
  int status = (*resp)->status_code;
  if (!text.ok()) {
    return fail(
        Redact(base::Sprintf("reading the reply (status %d): %s", status, text.error().Message()),
               secrets));
  }
  // Any status other than 200 counts as a failure, other 2xx codes included.
  if (status != 200) {
    if (auto e = ParseSTSErrorXML(*text)) {
      std::string msg = base::Sprintf("status %d, %s: %s", status, e->code, e->message);
      if (!e->request_id.empty()) msg += " (request ID " + e->request_id + ")";
      // STS's message may quote parts of the request, so the secrets that were sent are removed
      // before it becomes an error text.
      return fail(Redact(msg, secrets));
    }
    return fail(base::Sprintf("status %d with a reply that is not an STS error document", status));
  }
  auto creds = ParseSTSCredentialsXML(*text);
  // A 200 reply holds the new credentials. The parser's errors consist of fixed phrases and
  // expat's error strings, so they quote nothing from it.
  if (!creds.ok()) return fail(creds.error().Message());
  creds->source = sign ? "AssumeRoleProvider" : "WebIdentityProvider";
  return creds;
}

base::Error ValidateRoleARN(const std::string& arn) {
  auto bad = [&](const char* what) {
    return base::Error::New("invalid role ARN " + base::Quote(arn) + ": " + what);
  };
  // Splits at the first five colons and leaves the rest as the resource.
  // "arn:aws:iam::123456789012:role/team/app" gives "arn", "aws", "iam", "", "123456789012" and
  // the resource "role/team/app"; without ":role/team/app" there are four colons and the loop
  // fails.
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t colon = arn.find(':', start);
    if (colon == std::string::npos)
      return bad("expected arn:<partition>:iam::<account>:role/<name>");
    parts.push_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
  std::string resource = arn.substr(start);
  if (parts[0] != "arn") return bad("it does not begin with \"arn:\"");
  if (parts[1].empty()) return bad("the partition is empty");
  if (parts[2] != "iam") return bad("the service is not iam");
  if (!parts[3].empty()) return bad("an IAM ARN has no region");
  if (parts[4].size() != 12 || parts[4].find_first_not_of("0123456789") != std::string::npos) {
    return bad("the account is not 12 digits");
  }
  // "role/" alone is 5 characters long and has no name. A path before the name is accepted, a
  // trailing slash is not.
  if (!resource.starts_with("role/") || resource.size() <= 5 || resource.back() == '/') {
    return bad("the resource is not role/<name>");
  }
  return base::Error();
}

namespace {

class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(STSClientConstSharedPtr sts, AssumeRoleInput in)
      : sts_(std::move(sts)), in_(std::move(in)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    return sts_->AssumeRole(ctx, in_);
  }

 private:
  STSClientConstSharedPtr sts_;
  AssumeRoleInput in_;
};

class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(STSClientConstSharedPtr sts, AssumeRoleInput in, std::string file)
      : sts_(std::move(sts)), in_(std::move(in)), file_(std::move(file)) {}
  // Reads the file anew at each call, so a token replaced on disk is used from the next Retrieve
  // on.
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    std::ifstream f(file_, std::ios::binary);
    std::stringstream ss;
    if (f) ss << f.rdbuf();
    // An empty file sets the fail bit of `ss`, not of `f`, so it gets past this test and is
    // reported as empty further down.
    if (!f || f.bad()) {
      return config::DownstreamError(
          base::Error::New("web identity: cannot read the token file " + base::Quote(file_)));
    }
    // The token goes into a copy, which leaves `in_` unchanged for concurrent calls.
    AssumeRoleInput in = in_;
    in.web_identity_token = ss.str();
    // A final line break is not part of the token but would be encoded into the body as %0A;
    // "abc\r\n" becomes "abc".
    while (!in.web_identity_token.empty() &&
           (in.web_identity_token.back() == '\n' || in.web_identity_token.back() == '\r')) {
      in.web_identity_token.pop_back();
    }
    if (in.web_identity_token.empty()) {
      return config::DownstreamError(
          base::Error::New("web identity: the token file " + base::Quote(file_) + " is empty"));
    }
    return sts_->AssumeRoleWithWebIdentity(ctx, in);
  }

 private:
  STSClientConstSharedPtr sts_;
  AssumeRoleInput in_;
  std::string file_;
};

}  // namespace

CredentialsProviderSharedPtr NewAssumeRoleProvider(STSClientConstSharedPtr sts,
                                                   AssumeRoleInput in) {
  return std::make_shared<AssumeRoleProvider>(std::move(sts), std::move(in));
}

CredentialsProviderSharedPtr NewWebIdentityProvider(STSClientConstSharedPtr sts, AssumeRoleInput in,
                                                    std::string token_file) {
  return std::make_shared<WebIdentityProvider>(std::move(sts), std::move(in),
                                               std::move(token_file));
}

}  // namespace tarnix::aws
