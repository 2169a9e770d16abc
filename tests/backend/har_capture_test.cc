// The HAR capture buffer as the exchange recorder of real HTTP clients against the loopback
// test server: byte-exact bodies whatever the read pattern, the body limit and the total
// limit, read failures, transport failures, redaction, and the handler middleware's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/harcapture/buffer.h"
#include "backend/harcapture/json_text.h"
#include "backend/harcapture/middleware.h"
#include "backend/middleware.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/net_error.h"
#include "httpclient/exchange_recorder.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"

namespace tarnix::backend::harcapture {
namespace {

using base::Result;
using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;

httpclient::ClientSharedPtr NewClient() {
  auto c = httpclient::NewProvider()->New();
  EXPECT_TRUE(c.ok());
  return *c;
}

// Returns a parsed copy of the buffer's HAR text. A parse failure is reported together with the
// text and yields an empty JSON value.
base::JSON Document(Buffer& buffer) {
  auto text = buffer.ToHARString();
  EXPECT_TRUE(text.ok());
  auto json = base::ParseJSON(*text);
  EXPECT_TRUE(json.ok()) << *text;
  return json.ok() ? *json : base::JSON();
}

// The bytes a body's recording holds: its text, decoded when it is Base64.
std::string RecordedText(const base::JSON& content) {
  std::string text = content.value("text", "");
  if (content.value("encoding", "") == "base64") {
    auto d = base::Base64StdDecode(text);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : "";
  }
  return text;
}

// A text of multi-byte characters and characters the writer escapes, so that reads and chunks
// end inside sequences.
std::string MixedText(size_t n) {
  // The nine pieces total 57 bytes. They cover two-, three- and four-byte characters,
  // HTML-sensitive characters, a backslash, line breaks, a control byte, U+2028 and a genuine
  // U+FFFD, which has to survive as ordinary text.
  const std::string pieces[] = {"plain ascii ",
                                "\xC3\xA9t\xC3\xA9 ",
                                "\xE2\x82\xAC ",
                                "\xF0\x9F\x98\x80",
                                "<a href=\"x\">&amp;</a>",
                                "\n\t\\",
                                "\xE2\x80\xA8",
                                "\xEF\xBF\xBD",
                                std::string(1, '\x01')};
  std::string out;
  // Seven and nine share no factor, so stepping by seven visits all nine pieces before repeating,
  // in the order 0, 7, 5, 3, 1, 8, 6, 4, 2. The text depends on n alone, which lets a test rebuild
  // the expected body instead of keeping it.
  for (size_t i = 0; out.size() < n; ++i) out += pieces[(i * 7) % std::size(pieces)];
  // Cut only at a character boundary.
  while (out.size() > n && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) ++n;
  // The result can be up to three bytes longer than requested, because the loop above moves n
  // forward past continuation bytes. Tests therefore compare with the text or its size, not with
  // the number they passed in.
  out.resize(n);
  return out;
}

std::string Binary(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced. Random bytes
  // are neither valid UTF-8 at these lengths nor compressible, which the binary cases rely on.
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// How ReadBody consumes a body. Close-early uses the same mixed sizes as odd-sizes but stops once
// it holds at least 1000 bytes; never-read goes straight to Close.
enum class ReadPattern { kOneByte, kOddSizes, kReadAll, kCloseEarly, kNeverRead };

// What the caller received through the body.
std::string ReadBody(httpclient::Body& body, ReadPattern pattern) {
  std::string got;
  // Must stay larger than the biggest entry in sizes, 65536, since Read is given that count as its
  // limit.
  std::vector<char> buf(70000);
  const size_t sizes[] = {1, 3, 4093, 17, 65536, 2};
  for (size_t i = 0;; ++i) {
    if (pattern == ReadPattern::kNeverRead) break;
    // Checked before each read, so the caller usually ends up with more than 1000 bytes. If reads
    // are filled completely, 1 + 3 + 4093 gives 4097 bytes before the loop stops.
    if (pattern == ReadPattern::kCloseEarly && got.size() >= 1000) break;
    size_t want = pattern == ReadPattern::kOneByte   ? 1
                  : pattern == ReadPattern::kReadAll ? buf.size()
                                                     : sizes[i % std::size(sizes)];
    httpclient::ReadResult r = body.Read(buf.data(), want);
    // Bytes are appended before the error is looked at, because a read may deliver its last bytes
    // together with the end of the body or a failure.
    got.append(buf.data(), r.n);
    // End of body and a real read error both end the loop here without distinction. Callers detect
    // a shortened body by comparing the returned text.
    if (!r.err.ok()) break;
  }
  EXPECT_TRUE(body.Close().ok());
  return got;
}

// Each case pairs a body with a framing, optional gzip and a read pattern, then checks both sides:
// what the caller got and what was recorded. The base64 column is the expected encoding. Binary
// bodies are served with the same text content type as the others, so that choice has to follow
// from the bytes, not from the header.
TEST(HARBufferTest, BodiesAreCapturedByteForByteWhateverTheReads) {
  struct Case {
    const char* name;
    std::string body;
    Reply::Framing framing;
    bool gzip;
    ReadPattern pattern;
    bool base64;
  };
  const std::string text = MixedText(300000);
  const std::string binary = Binary(100001);
  const Case cases[] = {
      {"text, one byte per read", MixedText(20000), Reply::Framing::kLength, false,
       ReadPattern::kOneByte, false},
      {"text, odd read sizes, chunked", text, Reply::Framing::kChunked, false,
       ReadPattern::kOddSizes, false},
      {"text, gzip", text, Reply::Framing::kLength, true, ReadPattern::kReadAll, false},
      {"text, closed after 1000 bytes", text, Reply::Framing::kChunked, false,
       ReadPattern::kCloseEarly, false},
      {"text, never read", text, Reply::Framing::kLength, false, ReadPattern::kNeverRead, false},
      // Large bodies are held compressed while they are captured.
      {"text over the compression threshold", MixedText(6 << 20), Reply::Framing::kChunked, false,
       ReadPattern::kOddSizes, false},
      {"large binary (incompressible chunks stay raw)", Binary(5 << 20), Reply::Framing::kLength,
       false, ReadPattern::kReadAll, true},
      {"binary", binary, Reply::Framing::kClose, false, ReadPattern::kOddSizes, true},
      {"empty", "", Reply::Framing::kLength, false, ReadPattern::kReadAll, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and buffer are created anew for each case, so the single entry checked below
    // belongs to this case. The handler holds c by reference, which is valid because the server
    // does not outlive the iteration.
    TestServer server([&](const ServerRequest&) {
      Reply r;
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      r.body = c.body;
      r.framing = c.framing;
      r.gzip = c.gzip;
      r.chunk_size = 5000;
      return r;
    });
    auto buffer = std::make_shared<Buffer>();
    // The recorder travels in the context, not in the client: a plain client records into this
    // buffer just because the request was made with ctx.
    base::Context ctx = httpclient::WithExchangeRecorder(base::Context(), buffer);
    auto resp = NewClient()->Get(ctx, server.url() + "/x");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string got = ReadBody(*(*resp)->body, c.pattern);
    if (c.pattern == ReadPattern::kCloseEarly) {
      // How much was read depends on how the reads were filled, so only the prefix of that length
      // is compared.
      EXPECT_EQ(got, c.body.substr(0, got.size()));
    } else if (c.pattern != ReadPattern::kNeverRead) {
      EXPECT_EQ(got, c.body);
    }
    // Lets go of the response before the buffer is inspected, so the recording is checked without
    // the test still holding the exchange.
    resp->reset();

    ASSERT_EQ(buffer->Len(), 1u);
    // The entry is copied out of the temporary document. The reference content below points into
    // this copy, so e must remain a value and not become a reference.
    base::JSON e = Document(*buffer)["log"]["entries"][0];
    const base::JSON& content = e["response"]["content"];
    // Whatever the caller read, the recording is the whole body.
    EXPECT_EQ(RecordedText(content), c.body);
    // Sizes count decoded body bytes. In the gzip case both fields still equal the uncompressed
    // length, and for Base64 they do not count the longer encoded text.
    EXPECT_EQ(content["size"], c.body.size());
    EXPECT_EQ(e["response"]["bodySize"], c.body.size());
    EXPECT_EQ(content.contains("encoding"), c.base64);
    EXPECT_EQ(content["mimeType"], "text/plain; charset=utf-8");
  }
}

TEST(HARBufferTest, LimitsCutTheRecordingButNeverWhatTheCallerReceives) {
  const std::string body = MixedText(50000);
  TestServer server([&](const ServerRequest& req) {
    Reply r;
    r.body = req.path == "/big" ? body : "small";
    r.chunk_size = 1000;
    return r;
  });
  BufferOptions o;
  // 10,000 is 175 full rounds of the 57-byte pattern plus 25 bytes, which ends right after the "t"
  // of the accented piece. The cut thus falls on a character boundary and the recording can be
  // compared as plain text. Another limit could split a character.
  o.max_body_bytes = 10000;
  o.max_total_bytes = 20000;
  auto buffer = std::make_shared<Buffer>(o);
  base::Context ctx = httpclient::WithExchangeRecorder(base::Context(), buffer);
  auto client = NewClient();
  // The order matters: the first large reply uses up about half of the total, the second no longer
  // fits, and the small one shows that a dropped body does not stop later ones from being kept.
  for (const char* path : {"/big", "/big", "/small"}) {
    auto resp = client->Get(ctx, server.url() + path);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(ReadBody(*(*resp)->body, ReadPattern::kOddSizes),
              std::string(path) == "/big" ? body : "small");
  }
  base::JSON entries = Document(*buffer)["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  // First: the first 10,000 bytes, cut.
  const base::JSON& first = entries[0]["response"];
  // A cut body has -1 as its bodySize, while content.size gives the number of bytes recorded. This
  // separates a cut body from one that is really 10,000 bytes long.
  EXPECT_EQ(first["bodySize"], -1);
  EXPECT_EQ(first["content"]["size"], 10000);
  EXPECT_EQ(first["content"]["text"], body.substr(0, 10000));
  // Second: its payload would pass the total limit, so its text is dropped; sizes stay.
  const base::JSON& second = entries[1]["response"];
  EXPECT_EQ(second["content"]["size"], 10000);
  EXPECT_EQ(second["content"]["text"], "");
  EXPECT_EQ(second["bodySize"], -1);
  // Third: small enough to be kept again.
  EXPECT_EQ(entries[2]["response"]["content"]["text"], "small");
  EXPECT_EQ(entries[2]["response"]["bodySize"], 5);
}

TEST(HARBufferTest, ReadFailuresAndTransportFailuresAreRecorded) {
  TestServer server([](const ServerRequest&) {
    Reply r;
    r.body = std::string(8000, 'z');
    // The reply is 8000 bytes, but the connection ends after 3000, so the client fails in the
    // middle of the body after a successful response.
    r.close_after = 3000;
    return r;
  });
  auto buffer = std::make_shared<Buffer>();
  base::Context ctx = httpclient::WithExchangeRecorder(base::Context(), buffer);
  auto client = NewClient();
  auto resp = client->Get(ctx, server.url() + "/cut");
  ASSERT_TRUE(resp.ok());
  // The caller sees the bytes that came and then the read error.
  std::string got;
  char buf[1024];
  httpclient::ReadResult r;
  do {
    r = (*resp)->body->Read(buf, sizeof buf);
    got.append(buf, r.n);
  } while (r.err.ok());
  // The caller must be able to tell a broken body from a complete one, so the recorder may not
  // turn the failure into a normal end of body.
  EXPECT_FALSE(errors::Is(r.err, base::Eof()));
  EXPECT_EQ(got, std::string(3000, 'z'));
  (*resp)->body->Close();

  // A port nobody listens on: no response, the failure as comment.
  int port = server.port();
  // The port is read before the server stops; afterwards nothing accepts connections on it, and
  // the request fails before any response exists.
  server.Stop();
  auto failed = client->Get(ctx, "http://127.0.0.1:" + std::to_string(port) + "/gone");
  EXPECT_FALSE(failed.ok());

  base::JSON entries = Document(*buffer)["log"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["response"]["content"]["text"], std::string(3000, 'z'));
  EXPECT_EQ(entries[0]["response"]["bodySize"], -1);
  // A failure while reading shows up only as the short text and the bodySize of -1. The comment
  // field is checked on the exchange that got no response at all.
  EXPECT_FALSE(entries[0].contains("comment"));
  const base::JSON& gone = entries[1];
  EXPECT_EQ(gone["response"]["status"], 0);
  EXPECT_EQ(gone["response"]["bodySize"], -1);
  EXPECT_EQ(gone["response"]["content"]["size"], 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the platform-dependent rest of the message open.
  EXPECT_EQ(gone["comment"].get<std::string>().rfind("transport error: ", 0), 0u);
}

// Each secret value here contains the marker s3cr3t, so one search over the whole document covers
// URL, query, headers and cookies of request and reply. A secret added to this test needs the same
// marker to be covered.
TEST(HARBufferTest, SecretsAreRedactedAndTheRequestIsSentWhole) {
  TestServer server([](const ServerRequest&) {
    Reply r;
    r.headers = {{"Set-Cookie", "session=s3cr3t-cookie; Path=/"},
                 {"X-Api-Key", "s3cr3t-reply-key"},
                 {"Location", "/elsewhere"},
                 {"Content-Type", "application/json"}};
    r.body = "{}";
    return r;
  });
  BufferOptions o;
  // Configured in lower case but sent as X-Custom-Secret, so the match must ignore case.
  o.secret_headers = {"x-custom-secret"};
  auto buffer = std::make_shared<Buffer>(o);
  base::Context ctx = httpclient::WithExchangeRecorder(base::Context(), buffer);
  std::string url = server.url();
  url.insert(url.find("://") + 3, "me:s3cr3t-url-password@");
  auto req = httpclient::Request::New(
      ctx, "POST",
      url +
          "/q?X-Amz-Signature=s3cr3t-sig&x-amz-credential=s3cr3t-cred&X-AMZ-SECURITY-TOKEN="
          "s3cr3t-tok&Token=s3cr3t-t&api_key=s3cr3t-k&query=up%7Bjob%3D%22a%22%7D&step=15",
      std::string("a=1&b=\xE2\x82\xAC"));
  ASSERT_TRUE(req.ok());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->header.Set("Authorization", "Bearer s3cr3t-bearer");
  req->header.Set("Cookie", "a=s3cr3t-c1; b=s3cr3t-c2");
  req->header.Set("X-Amz-Security-Token", "s3cr3t-session");
  req->header.Set("X-Custom-Secret", "s3cr3t-custom");
  req->header.Set("X-Plain", "visible");
  auto resp = NewClient()->Do(std::move(*req));
  ASSERT_TRUE(resp.ok());
  ReadBody(*(*resp)->body, ReadPattern::kReadAll);
  // Redaction applies to the recording alone: the server must still receive the original body and
  // the real header value.
  EXPECT_EQ(server.last().body, "a=1&b=\xE2\x82\xAC");
  EXPECT_EQ(server.last().Header("X-Custom-Secret"), "s3cr3t-custom");

  std::string text = *buffer->ToHARString();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  base::JSON e = base::ParseJSON(text).value()["log"]["entries"][0];
  const base::JSON& rq = e["request"];
  // Only values are replaced. The user name, the parameter names with their spelling, and their
  // order all stay, and the harmless query keeps its percent-encoding here while queryString below
  // shows it decoded.
  EXPECT_EQ(rq["url"], server.url().insert(server.url().find("://") + 3, "me:REDACTED@") +
                           "/q?X-Amz-Signature=REDACTED&x-amz-credential=REDACTED&"
                           "X-AMZ-SECURITY-TOKEN=REDACTED&Token=REDACTED&api_key=REDACTED&"
                           "query=up%7Bjob%3D%22a%22%7D&step=15");
  EXPECT_EQ(rq["queryString"], base::JSON::parse(R"([{"name":"X-Amz-Signature","value":"REDACTED"},
              {"name":"x-amz-credential","value":"REDACTED"},
              {"name":"X-AMZ-SECURITY-TOKEN","value":"REDACTED"},
              {"name":"Token","value":"REDACTED"},{"name":"api_key","value":"REDACTED"},
              {"name":"query","value":"up{job=\"a\"}"},{"name":"step","value":"15"}])"));
  std::map<std::string, std::string> headers;
  for (const auto& h : rq["headers"]) headers[h["name"]] = h["value"];
  for (const char* h : {"Authorization", "Cookie", "X-Amz-Security-Token", "X-Custom-Secret"}) {
    EXPECT_EQ(headers[h], "REDACTED") << h;
  }
  EXPECT_EQ(headers["X-Plain"], "visible");
  EXPECT_EQ(rq["cookies"], base::JSON::parse(R"([{"name":"a","value":"REDACTED"},
                                                  {"name":"b","value":"REDACTED"}])"));
  EXPECT_EQ(rq["postData"], base::JSON({{"mimeType", "application/x-www-form-urlencoded"},
                                        {"text", "a=1&b=\xE2\x82\xAC"}}));
  // Counted in bytes, not characters: "a=1&b=" takes six and the euro sign three.
  EXPECT_EQ(rq["bodySize"], 9);
  const base::JSON& rs = e["response"];
  // The Path attribute of Set-Cookie is not taken for a cookie of its own or for part of the
  // value.
  EXPECT_EQ(rs["cookies"], base::JSON::parse(R"([{"name":"session","value":"REDACTED"}])"));
  EXPECT_EQ(rs["redirectURL"], "/elsewhere");
  // The writer's escapes of HTML-sensitive characters.
  EXPECT_NE(text.find(R"(up{job=\"a\"})"), std::string::npos);
}

TEST(HARBufferTest, CredentialExchangesKeepTheirBodiesOut) {
  TestServer server([](const ServerRequest&) {
    Reply r;
    r.body = R"({"AccessKeyId":"AKID","SecretAccessKey":"s3cr3t-from-reply","Token":"t"})";
    return r;
  });
  auto buffer = std::make_shared<Buffer>();
  // The context carries two marks: the recorder, and the note that the bodies of this exchange are
  // credentials. The second keeps the body texts out of the document while the exchange itself is
  // still recorded.
  base::Context ctx =
      httpclient::WithCredentialBodies(httpclient::WithExchangeRecorder(base::Context(), buffer));
  auto resp = NewClient()->Post(ctx, server.url() + "/creds", "text/plain", "s3cr3t-in-request");
  ASSERT_TRUE(resp.ok());
  // The caller needs the credentials, so the reply reaches it unchanged even though the recording
  // hides it.
  EXPECT_NE(ReadBody(*(*resp)->body, ReadPattern::kReadAll).find("s3cr3t-from-reply"),
            std::string::npos);
  std::string text = *buffer->ToHARString();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  base::JSON e = base::ParseJSON(text).value()["log"]["entries"][0];
  EXPECT_EQ(e["request"]["postData"]["text"], "REDACTED");
  EXPECT_EQ(e["response"]["content"]["text"], "REDACTED");
  // The size is that of the real 72-byte reply, not of the eight-character placeholder stored as
  // its text.
  EXPECT_EQ(e["response"]["content"]["size"], 72);
}

// The queries of one call run in parallel: their exchanges share the buffer (and its compressor).
TEST(HARBufferTest, ParallelExchangesShareOneBuffer) {
  TestServer server([](const ServerRequest& req) {
    Reply r;
    // The body length follows from the path length, so the handler, the threads and the final
    // check can each work out the expected text independently.
    r.body = MixedText((5 << 20) + req.path.size());
    r.framing = Reply::Framing::kChunked;
    return r;
  });
  auto buffer = std::make_shared<Buffer>();
  base::Context ctx = httpclient::WithExchangeRecorder(base::Context(), buffer);
  auto client = NewClient();
  std::vector<std::thread> threads;
  // Workers count failures in an atomic and leave the judgement to the main thread, because a
  // fatal assertion inside the lambda would only return from the lambda.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value since the loop changes it while the threads run. Everything
    // else is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      auto resp = client->Get(ctx, server.url() + "/" + std::string(i + 1, 'p'));
      if (!resp.ok()) {
        ++failures;
        return;
      }
      std::string got = ReadBody(*(*resp)->body, ReadPattern::kOddSizes);
      // For i = 0 the path is "/p", two bytes long, hence i + 2.
      if (got != MixedText((5 << 20) + i + 2)) ++failures;
    });
  }
  // All exchanges must be finished before the document is written, or entries could be missing or
  // incomplete.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  base::JSON entries = Document(*buffer)["log"]["entries"];
  ASSERT_EQ(entries.size(), 4u);
  std::set<std::string> urls;
  // Entries may come in any order, so each is identified by its own URL. The length from the last
  // slash to the end, slash included, equals the path size the server used.
  for (const auto& e : entries) {
    std::string url = e["request"]["url"];
    urls.insert(url);
    size_t path = url.size() - url.rfind('/');
    EXPECT_EQ(e["response"]["content"]["text"], MixedText((5 << 20) + path)) << url;
  }
  // Four distinct URLs show that no exchange was recorded twice in place of another.
  EXPECT_EQ(urls.size(), 4u);
}

// JSONTextLength computes the size without writing, so it has to follow the same escaping rules as
// AppendJSONText, including the two quotes. Change both together; a new escape belongs in this
// table.
TEST(HARJSONTextTest, LengthsAgreeWithTheWrittenText) {
  const std::string cases[] = {
      "",
      "plain",
      "\"quoted\\\" \b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "<script>&</script>",
      "\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBD",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "bad \xC3 \xFF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    std::string out;
    AppendJSONText(out, s);
    EXPECT_EQ(JSONTextLength(s), static_cast<int64_t>(out.size())) << out;
    // Checks only that the output is valid JSON. Comparing with the input would fail for the
    // malformed case, whose bad bytes are written as replacement characters.
    auto back = base::ParseJSON(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos);
  }
  std::string out;
  AppendJSONText(out, "\xE2\x80\xA8<\xFF");
  // Three input sequences of three, one and one bytes each become a six-character escape, so with
  // the quotes the output is 20 characters long.
  EXPECT_EQ(out, R"("\u2028\u003c\ufffd")");
}

// ---- the handler middleware -------------------------------------------------------------------

// A final handler that fetches `path` from the server once per query with a real client and
// answers as `answer` says.
class FetchingHandler : public BaseHandler {
 public:
  FetchingHandler(std::string url, std::function<Result<QueryDataResponse>()> answer)
      : BaseHandler(nullptr), url_(std::move(url)), answer_(std::move(answer)) {}
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    // The fetches use the context handed to QueryData, so they are recorded only if the middleware
    // has put a recorder into it. Their own errors are ignored, since the reply is decided by
    // answer_.
    for (size_t i = 0; i < req.queries.size(); ++i) {
      auto resp = client_->Get(ctx, url_);
      if (resp.ok()) ReadBody(*(*resp)->body, ReadPattern::kReadAll);
    }
    // Called after the fetches, so even a call that ends in an error has exchanges to show.
    return answer_();
  }

 private:
  std::string url_;
  std::function<Result<QueryDataResponse>()> answer_;
  httpclient::ClientSharedPtr client_ = NewClient();
};

TEST(HARCaptureMiddlewareTest, TheReplyCarriesTheDocumentUnderTheReservedRefID) {
  TestServer server([](const ServerRequest&) {
    Reply r;
    r.body = R"({"status":"success"})";
    return r;
  });
  struct Case {
    const char* name;
    std::string uid;
    std::string trigger;
    int queries;
    std::string failure;   // the call's error
    bool collide;          // the plugin's own reply uses the reserved refId
    std::string want_ref;  // "" : no capture response
  };
  // Capture needs the exact trigger "true" and at least one exchange. The reserved refId is
  // "__har__" followed by the data source uid, so an empty uid leaves the bare prefix.
  const Case cases[] = {
      {"with uid", "u1", "true", 2, "", false, "__har__u1"},
      {"without uid", "", "true", 1, "", false, "__har__"},
      {"trigger True", "u1", "True", 1, "", false, ""},
      {"trigger 1", "u1", "1", 1, "", false, ""},
      {"no exchange", "u1", "true", 0, "", false, ""},
      {"failed call", "u1", "true", 1, "boom", false, "__har__u1"},
      {"reserved refId taken", "u1", "true", 1, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto final_handler =
        std::make_shared<FetchingHandler>(server.url() + "/q", [&]() -> Result<QueryDataResponse> {
          if (!c.failure.empty()) return errors::New(c.failure);
          QueryDataResponse r;
          r.responses["A"] = DataResponse();
          if (c.collide) r.responses["__har__u1"] = DataResponse();
          return r;
        });
    // The middleware wraps the final handler, so it can prepare the context before the fetches and
    // add to the reply after them.
    auto chain = HandlerFromMiddlewares(final_handler, {NewHARCaptureMiddleware()});
    ASSERT_TRUE(chain.ok());
    QueryDataRequest req;
    req.headers["X-Orvella-HAR-Capture"] = c.trigger;
    config::DataSourceInstanceSettings ds;
    ds.uid = c.uid;
    req.plugin_context.data_source_instance_settings =
        std::make_shared<const config::DataSourceInstanceSettings>(ds);
    req.queries.resize(c.queries);
    auto result = (*chain)->QueryData(base::Context(), req);
    if (!c.failure.empty() && c.want_ref.empty()) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    // A failed call is expected to succeed here when a capture exists: the document can travel
    // only in a reply, so the error moves into the capture response, as checked at the end.
    ASSERT_TRUE(result.ok()) << result.error().Message();
    if (c.want_ref.empty()) {
      EXPECT_EQ(result->responses.count("__har__"), 0u);
      if (c.collide) {
        // The plugin's own response wins over the capture. It was created without frames, so
        // finding it still empty shows that nothing was put into it.
        EXPECT_TRUE(result->responses["__har__u1"].frames.empty());
      } else {
        EXPECT_EQ(result->responses.count("__har__u1"), 0u);
      }
      continue;
    }
    ASSERT_EQ(result->responses.count(c.want_ref), 1u);
    const DataResponse& dr = result->responses[c.want_ref];
    ASSERT_EQ(dr.frames.size(), 1u);
    EXPECT_EQ(dr.frames[0]->name, c.want_ref);
    // The frame holds no data; the document is carried as a string in the frame's custom metadata.
    EXPECT_TRUE(dr.frames[0]->fields.empty());
    const base::JSON& custom = dr.frames[0]->meta->custom;
    auto har = base::ParseJSON(custom["har"].get<std::string>());
    ASSERT_TRUE(har.ok());
    EXPECT_EQ((*har)["log"]["entries"].size(), static_cast<size_t>(c.queries));
    if (c.failure.empty()) {
      EXPECT_TRUE(dr.error.ok());
      EXPECT_FALSE(custom.contains("queryError"));
      EXPECT_EQ(result->responses.count("A"), 1u);
    } else {
      // The error of the call appears twice, as the error of the response and as queryError beside
      // the document, while a successful call has neither and keeps its own response "A".
      EXPECT_EQ(dr.error.Message(), c.failure);
      EXPECT_EQ(custom["queryError"], c.failure);
    }
  }
}

}  // namespace
}  // namespace tarnix::backend::harcapture
