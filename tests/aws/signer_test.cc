// SigV4 signatures: the published AWS example, and a table of requests signed through the
// signing middleware and by botocore (the reference signer) at a fixed time, which must give
// identical Authorization headers.
#include "aws/signer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "aws/config_provider.h"
#include "aws/sigv4_middleware.h"
#include "base/json.h"
#include "common/skip_or_fail.h"
#include "httpclient/http.h"

namespace tarnix::aws {
namespace {

using httpclient::Request;

base::Time At(int64_t unix_seconds) { return base::FromUnixNanos(unix_seconds * 1000000000LL); }

// Signing writes its result into the request's own headers, so the test reads the date and
// signature back from req. The session token is empty, and the expected SignedHeaders list
// accordingly has no x-amz-security-token.
TEST(SignerTest, PublishedExample) {
  // The GET ListUsers example of the AWS Signature Version 4 documentation.
  auto req = Request::New(base::Context(), "GET",
                          "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08");
  ASSERT_TRUE(req.ok());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "", {}};
  // 2015-08-30T12:36:00Z
  base::Error err =
      Signer().SignHTTP(c, *req, kEmptyPayloadHash, "iam", "us-east-1", At(1440938160));
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(req->header.Get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(req->header.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SignerTest, CanonicalParts) {
  // Outside S3 the path is normalised and its escapes are encoded once more: in "/a/./b/../c" the
  // dot goes and ".." removes b, leaving "/a/c", while "%20" becomes "%2520". For S3 the path
  // stays as written, since dots and doubled slashes can be part of an object key.
  struct Case {
    std::string path;
    bool s3;
    std::string want;
  } paths[] = {
      {"", false, "/"},
      {"/api/v1/query", false, "/api/v1/query"},
      {"/a/./b/../c", false, "/a/c"},
      {"/a//b/", false, "/a/b/"},
      {"/../..", false, "/"},
      {"/a%20b", false, "/a%2520b"},
      {"/%E2%82%AC", false, "/%25E2%2582%25AC"},
      {"/a%20b/../c", true, "/a%20b/../c"},
      {"", true, "/"},
  };
  for (const auto& c : paths) EXPECT_EQ(CanonicalURI(c.path, c.s3), c.want) << c.path;

  // Pairs are sorted by key and then by value as text, so a=10 comes before a=2. Escapes are
  // decoded and written anew: "%7e" becomes a plain "~", "+" becomes "%20", and the broken "%zz"
  // keeps its percent sign as "%25". A key without "=" gains one, and empty pieces between "&"
  // signs vanish.
  struct QCase {
    std::string raw;
    std::string want;
  } queries[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a=2&a=1&a=10", "a=1&a=10&a=2"},
      {"a&b=", "a=&b="},
      {"q=sum+by+(x)", "q=sum%20by%20%28x%29"},
      {"q=%7e%2a", "q=~%2A"},
      {"bad=%zz", "bad=%25zz"},
      {"&&x=1&", "x=1"},
  };
  for (const auto& q : queries) EXPECT_EQ(CanonicalQuery(q.raw), q.want) << q.raw;

  // Blanks at both ends go, and each inner run of blanks or tabs shrinks to one blank.
  EXPECT_EQ(CanonicalHeaderValue("  a   b\tc  "), "a b c");
  EXPECT_EQ(HexSHA256(""), kEmptyPayloadHash);
}

// Each call leaves out one input, first the credentials, then the service, then the region, so a
// refusal can be traced to that input.
TEST(SignerTest, RefusesEmptyInputs) {
  auto req = Request::New(base::Context(), "GET", "https://h.example/");
  ASSERT_TRUE(req.ok());
  Credentials none;
  EXPECT_FALSE(Signer().SignHTTP(none, *req, kEmptyPayloadHash, "aps", "us-east-1", At(0)).ok());
  Credentials c{"AK", "SK", "", "", {}};
  EXPECT_FALSE(Signer().SignHTTP(c, *req, kEmptyPayloadHash, "", "us-east-1", At(0)).ok());
  EXPECT_FALSE(Signer().SignHTTP(c, *req, kEmptyPayloadHash, "aps", "", At(0)).ok());
}

// ---- the botocore table ----------------------------------------------------------------------

struct BotoCase {
  std::string name;
  std::string method;
  std::string url;
  // The URL botocore signs, when it differs (botocore signs query texts as written; this
  // signer decodes "+" to a blank first, as AWS services read it).
  std::string boto_url;
  // An empty body means that the request is made without one and that the reference gets neither a
  // body nor a Content-Length.
  std::string body;
  std::string token;
  std::string service;
  std::string region;
};

// The input goes through a temporary file because popen gives a pipe in one direction only, used
// here for the output. The status is what pclose reports, or -1 if the command could not be
// started.
std::string RunPython(const std::string& input_json, int* status) {
  char tmpl[] = "/tmp/tarnix_boto_XXXXXX";
  // mkstemp replaces the X characters in place, so tmpl must be a writable array and afterwards
  // holds the real file name. The descriptor is closed at once because the stream below opens the
  // file again by name.
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  close(fd);
  {
    // The inner block closes the stream, which flushes the input to the file before the script
    // reads it.
    std::ofstream f(tmpl);
    f << input_json;
  }
  // Error output is merged into the result, so a Python traceback shows up in the message of the
  // failed status check.
  std::string cmd = std::string("python3 ") + TARNIX_SOURCE_DIR + "/tests/aws/botocore_sign.py < " +
                    tmpl + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p ? pclose(p) : -1;
  unlink(tmpl);
  return out;
}

// A missing python3 and a missing botocore module both give a non-zero status here.
bool BotocoreAvailable() {
  return std::system("python3 -c 'import botocore.auth' >/dev/null 2>&1") == 0;
}

// Each case is signed through the middleware and its inputs are added to one JSON array, so Python
// starts only once for the whole table. The results are then compared by position, which requires
// ours, input and cases to keep the same order.
TEST(SignerTest, MatchesBotocore) {
  if (!BotocoreAvailable()) TARNIX_SKIP_OR_FAIL("python3-botocore is not installed");
  // This query holds blanks, quotes, braces and a pipe. Its two URLs below carry the same text,
  // escaped by QueryEscape for this signer and by URIEncode for the reference.
  const std::string promql =
      "sum by (job) (rate(http_requests_total{job=~\"api|web\",code!=\"500\"}[5m]))";
  std::vector<BotoCase> cases = {
      {"get", "GET",
       "https://aps-workspaces.us-east-1.amazonaws.com/workspaces/ws-1/api/v1/query?query=up", "",
       "", "", "aps", "us-east-1"},
      {"promql", "GET",
       "https://aps.example/api/v1/query_range?" + httpclient::QueryValues{}.Encode() +
           "query=" + httpclient::QueryEscape(promql) + "&start=1&end=2&step=15",
       "https://aps.example/api/v1/query_range?query=" + URIEncode(promql, false) +
           "&start=1&end=2&step=15",
       "", "", "aps", "eu-west-1"},
      {"post form", "POST", "https://aps.example/api/v1/query", "",
       "query=up%7Bjob%3D%22a%22%7D&time=1700000000", "", "aps", "us-west-2"},
      {"space in path", "GET", "https://h.example/api/v1/label/a%20b/values", "", "", "", "aps",
       "us-east-1"},
      {"unicode path", "GET",
       "https://h.example/api/v1/label/%C3%A9t%C3%A9/values?match%5B%5D=%E2%82%AC", "", "", "",
       "aps", "us-east-1"},
      {"dot segments", "GET", "https://h.example/api/v1/../v1/./series", "", "", "", "aps",
       "us-east-1"},
      {"repeated keys", "GET",
       "https://h.example/api/v1/series?match%5B%5D=b&match%5B%5D=a&match%5B%5D=a", "", "", "",
       "aps", "us-east-1"},
      {"empty values", "GET", "https://h.example/api/v1/labels?b=&a=&c=1", "", "", "", "aps",
       "us-east-1"},
      {"session token", "GET", "https://h.example/api/v1/query?query=up", "", "",
       "FwoGZXIvYXdzEBcaDk+/=token", "aps", "ap-southeast-2"},
      {"port", "GET", "https://h.example:8443/api/v1/query?query=up", "", "", "", "aps",
       "us-east-1"},
      {"default port", "GET", "https://h.example:443/api/v1/query?query=up",
       "https://h.example/api/v1/query?query=up", "", "", "aps", "us-east-1"},
      {"other service", "POST", "https://monitoring.us-east-1.amazonaws.com/", "",
       "Action=ListMetrics&Version=2010-08-01", "tok", "monitoring", "us-east-1"},
      {"s3", "GET", "https://bucket.s3.amazonaws.com/a%20b/../c.txt?list-type=2&prefix=x", "", "",
       "", "s3", "us-east-1"},
      {"s3 body", "PUT", "https://bucket.s3.amazonaws.com/key", "", "hello body", "tok", "s3",
       "us-east-1"},
  };

  // Both signers must use the same second, as the time is part of the signature. A constant
  // initialiser lets the clock lambda below read it without a capture.
  const int64_t when = 1700000000;  // 2023-11-14T22:13:20Z
  base::JSON input = base::JSON::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    httpclient::Options opts;
    httpclient::SigV4Config v;
    v.auth_type = "keys";
    v.access_key = "AKIDEXAMPLE";
    v.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    v.session_token = c.token;
    v.service = c.service;
    v.region = c.region;
    opts.sigv4 = v;
    SigV4MiddlewareOptions mo;
    mo.provider = NewConfigProvider();
    mo.clock = [] { return At(when); };
    auto mw = NewSigV4Middleware(mo);
    std::string captured;
    std::string captured_body;
    // This ends the chain in place of the network: it notes the Authorization header and body as
    // they would be sent and answers 200, so nothing leaves the process.
    auto next =
        httpclient::MakeRoundTripper([&](Request& req) -> base::Result<httpclient::ResponsePtr> {
          captured = req.header.Get("Authorization");
          captured_body = req.body;
          auto resp = std::make_unique<httpclient::Response>();
          resp->status_code = 200;
          resp->body = httpclient::StringBody("");
          return resp;
        });
    auto rt = mw->CreateMiddleware(opts, next);
    auto req = Request::New(base::Context(), c.method, c.url,
                            c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    ASSERT_TRUE(req.ok()) << c.name;
    // Neither header is passed to the reference, so a signature that covered one of them would not
    // match.
    req->header.Set("User-Agent", "Orvella/1.0");
    req->header.Set("X-Custom", "kept");
    auto resp = rt->RoundTrip(*req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(captured_body, c.body) << c.name;
    EXPECT_EQ(req->header.Get("X-Custom"), "kept") << c.name;
    ours.push_back(captured);

    base::JSON r;
    r["method"] = c.method;
    r["url"] = c.boto_url.empty() ? c.url : c.boto_url;
    r["access_key"] = v.access_key;
    r["secret_key"] = v.secret_key;
    r["token"] = c.token;
    r["service"] = c.service;
    r["region"] = c.region;
    r["time"] = when;
    r["headers"] = base::JSON::object();
    if (!c.body.empty()) {
      r["body"] = c.body;
      // The reference signs the headers it is given, so it is told the length that goes with the
      // body.
      r["headers"]["Content-Length"] = std::to_string(c.body.size());
    }
    input.push_back(r);
  }
  int status = 0;
  std::string out = RunPython(base::WriteJSON(input), &status);
  ASSERT_EQ(status, 0) << out;
  auto parsed = base::ParseJSON(out);
  ASSERT_TRUE(parsed.ok()) << out;
  // The sizes must agree before the loop indexes both lists; a short reply would otherwise be read
  // past its end.
  ASSERT_EQ(parsed->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], (*parsed)[i].get<std::string>()) << cases[i].name;
  }
}

}  // namespace
}  // namespace tarnix::aws
