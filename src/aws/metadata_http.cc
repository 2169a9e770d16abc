/*
 * Performs one time-limited HTTP exchange with a metadata endpoint and turns a JSON credential
 * document into Credentials. The two functions are independent: the exchange returns status and
 * body without judging the status, so the caller must check it before handing the body to the
 * parser.
 */
#include "aws/metadata_http.h"

#include "base/json.h"
#include "base/net_error.h"
#include "httpclient/exchange_recorder.h"

namespace tarnix::aws {

base::Result<MetadataReply> MetadataExchange(
    const httpclient::ClientSharedPtr& client, const base::Context& ctx, const std::string& method,
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    base::Duration timeout) {
  // The one deadline covers sending the request and reading the body. Each return path below calls
  // cancel.
  auto [tctx, cancel] = ctx.WithTimeout(timeout);
  // Metadata replies carry tokens and credentials: recordings of the exchange leave the bodies
  // out.
  auto req = httpclient::Request::New(httpclient::WithCredentialBodies(tctx), method, url);
  if (!req.ok()) {
    cancel();
    return req.error();
  }
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = client->Do(std::move(*req));
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  MetadataReply out;
  out.status = (*resp)->status_code;
  char buf[8192];
  for (;;) {
    httpclient::ReadResult r = (*resp)->body->Read(buf, sizeof buf);
    // The bytes are appended before the error is examined, so data delivered together with the end
    // of the stream is kept.
    out.body.append(buf, r.n);
    // The check follows the append: a body of exactly 1048576 bytes passes and one more byte
    // fails. The buffer can exceed the limit by at most one 8192-byte read.
    if (out.body.size() > (1 << 20)) {
      (void)(*resp)->body->Close();
      cancel();
      return base::Error::New("reply larger than 1 MiB");
    }
    if (!r.err.ok()) {
      if (errors::Is(r.err, base::Eof())) break;
      (void)(*resp)->body->Close();
      cancel();
      return r.err;
    }
  }
  (void)(*resp)->body->Close();
  cancel();
  return out;
}

base::Result<Credentials> ParseCredentialsJSON(std::string_view text, const std::string& source) {
  auto j = base::ParseJSON(text);
  if (!j.ok() || !j->is_object()) return base::Error::New("the reply is not a JSON object");
  // A field that is absent or not a string reads as empty, so the checks for required fields below
  // also catch a wrong type.
  auto text_of = [&](const char* key) -> std::string {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  Credentials c;
  c.access_key_id = text_of("AccessKeyId");
  c.secret_access_key = text_of("SecretAccessKey");
  c.session_token = text_of("Token");
  c.source = source;
  if (c.access_key_id.empty()) return base::Error::New("the reply has no AccessKeyId");
  if (c.secret_access_key.empty()) return base::Error::New("the reply has no SecretAccessKey");
  std::string exp = text_of("Expiration");
  // Without an Expiration the expiry keeps its default value; one that is present but unreadable
  // rejects the whole document.
  if (!exp.empty()) {
    auto t = ParseAWSTime(exp);
    if (!t.ok()) return base::Error::New("the reply has an invalid Expiration");
    c.expires = *t;
  }
  return c;
}

}  // namespace tarnix::aws
