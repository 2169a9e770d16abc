#include "config/error_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net_error.h"

namespace tarnix::config {
namespace {

using base::Error;

Error Refused() {
  return Error::Make<base::URLError>(
      "Get", "http://127.0.0.1:9090/api/v1/query",
      Error::Make<base::NetOpError>(
          "dial", "tcp", "127.0.0.1:9090",
          Error::Make<base::SyscallError>("connect", base::ErrnoErr(ECONNREFUSED))));
}

Error NetOp(Error inner) {
  return Error::Make<base::NetOpError>("read", "tcp", "127.0.0.1:9090", std::move(inner));
}

Error Sys(int code) { return Error::Make<base::SyscallError>("connect", base::ErrnoErr(code)); }

struct Case {
  const char* name;
  Error err;
  bool downstream;
  bool downstream_http;
  bool cancelled;
  int status;
};

TEST(ErrorSourceTest, ClassificationOfErrorKinds) {
  const Error plain = errors::New("boom");
  const std::vector<Case> cases = {
      {"plain", plain, false, false, false, 500},
      {"marked downstream", DownstreamError(plain), true, true, false, 500},
      {"marked plugin", PluginError(plain), false, false, false, 500},
      {"downstream errorf wrapping", DownstreamErrorf("parse: %w", plain), true, true, false, 500},
      {"marked deep in chain", errors::Errorf("outer: %w", DownstreamError(plain)), true, true,
       false, 500},
      {"context canceled", base::Canceled(), true, true, true, 500},
      {"wrapped context canceled", errors::Errorf("q: %w", base::Canceled()), true, true, true,
       500},
      {"grpc canceled", GRPCStatusErr(1, "gone"), true, true, true, 500},
      {"grpc unknown", GRPCStatusErr(2, "x"), false, false, false, 500},
      {"deadline exceeded", base::DeadlineExceeded(), true, true, false, 504},
      {"io deadline", base::IoDeadlineExceeded(), true, true, false, 504},
      {"transport timeout", Error::Make<base::TimeoutError>("net/http: timeout awaiting headers"),
       true, true, false, 504},
      {"url error around timeout",
       Error::Make<base::URLError>("Get", "http://h/x", base::IoDeadlineExceeded()), true, true,
       false, 504},
      {"connection refused", Refused(), false, true, false, 502},
      {"connection reset", NetOp(Sys(ECONNRESET)), false, true, false, 502},
      {"host unreachable", NetOp(Sys(EHOSTUNREACH)), false, true, false, 502},
      {"network unreachable", NetOp(Sys(ENETUNREACH)), false, true, false, 502},
      {"other syscall failure", NetOp(Sys(EPIPE)), false, false, false, 502},
      {"dns not found", Error::Make<base::DnsError>("nohost.invalid", "no such host", true, false),
       false, true, false, 500},
      {"dns temporary", Error::Make<base::DnsError>("h", "server misbehaving", false, false), false,
       false, false, 500},
      {"dns timeout", Error::Make<base::DnsError>("h", "i/o timeout", false, true), true, true,
       false, 504},
      {"certificate unknown authority",
       Error::Make<base::CertificateError>(base::CertificateError::Reason::kUnknownAuthority,
                                           "x509: certificate signed by unknown authority"),
       false, true, false, 500},
      {"certificate host mismatch",
       Error::Make<base::CertificateError>(base::CertificateError::Reason::kHostnameMismatch,
                                           "x509: certificate is valid for a, not b"),
       false, true, false, 500},
      {"eof inside net op", NetOp(base::Eof()), false, true, false, 502},
      {"eof inside url error", Error::Make<base::URLError>("Post", "http://h/x", base::Eof()),
       false, true, false, 502},
      {"net op with other cause hides url eof",
       Error::Make<base::URLError>("Get", "http://h", NetOp(base::UnexpectedEof())), false, false,
       false, 502},
      {"bare eof", base::Eof(), false, false, false, 500},
      {"permission", base::ErrPermission(), false, false, false, 401},
      {"eacces in syscall", Sys(EACCES), false, false, false, 401},
      {"eperm in path error", Error::Make<base::PathError>("open", "/x", base::ErrnoErr(EPERM)),
       false, false, false, 401},
      {"bare refused errno", base::ErrnoErr(ECONNREFUSED), false, false, false, 502},
      {"refused errno behind another errno",
       errors::Join({base::ErrnoErr(EPIPE), base::ErrnoErr(ECONNREFUSED)}), false, false, false,
       502},
      {"joined with downstream", errors::Join({plain, DownstreamError(errors::New("d"))}), true,
       true, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.downstream_http);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
    EXPECT_EQ(StatusFromError(c.err).code(), c.status);
  }
  EXPECT_FALSE(IsDownstreamError(Error()));
  EXPECT_FALSE(IsDownstreamHTTPError(Error()));
}

TEST(ErrorSourceTest, StatusFromErrorWalksDownTheChain) {
  Error timeout = Error::Make<base::TimeoutError>("deep timeout");
  Error e = errors::Errorf("a: %w", errors::Errorf("b: %w", errors::Errorf("c: %w", timeout)));
  EXPECT_EQ(StatusFromError(e).code(), 504);
  // The first non-500 guess wins, outermost first: a connection failure around a permission
  // error gives 502.
  Error perm_in_conn = NetOp(Sys(EACCES));
  EXPECT_EQ(StatusFromError(perm_in_conn).code(), 502);
  // A joined error stops the walk (it wraps more than one error).
  EXPECT_EQ(StatusFromError(errors::Join({errors::New("x"), timeout})).code(), 500);
  EXPECT_EQ(StatusFromError(Error()).code(), 500);
}

TEST(ErrorSourceTest, ErrorWithSourceTextEqualityAndUnwrap) {
  Error inner = errors::New("inner text");
  Error d1 = DownstreamError(inner);
  Error d2 = DownstreamError(errors::New("other"));
  Error p = PluginError(inner);
  EXPECT_EQ(d1.Message(), "inner text");
  EXPECT_TRUE(errors::Is(d1, d2));
  EXPECT_FALSE(errors::Is(d1, p));
  EXPECT_TRUE(errors::Is(d1, inner));
  const auto* ews = errors::As<ErrorWithSource>(errors::Errorf("w: %w", p));
  ASSERT_NE(ews, nullptr);
  EXPECT_EQ(ews->Source(), kErrorSourcePlugin);
  EXPECT_TRUE(HasErrorSource(p, kErrorSourcePlugin));
  EXPECT_FALSE(HasErrorSource(p, kErrorSourceDownstream));
  Error f = DownstreamErrorf("bad value %q: %w", "x", inner);
  EXPECT_EQ(f.Message(), "bad value \"x\": inner text");
  EXPECT_TRUE(errors::Is(f, inner));
  EXPECT_EQ(GRPCStatusErr(1, "gone").Message(), "rpc error: code = Canceled desc = gone");
}

TEST(ErrorSourceTest, SourceAndStatusTexts) {
  struct SourceCase {
    const char* in;
    bool valid;
    const char* text;
  };
  for (const SourceCase& c : std::vector<SourceCase>{{"plugin", true, "plugin"},
                                                     {"downstream", true, "downstream"},
                                                     {"", false, "plugin"},
                                                     {"Downstream", false, "plugin"}}) {
    ErrorSource s(c.in);
    EXPECT_EQ(s.IsValid(), c.valid) << c.in;
    EXPECT_EQ(s.String(), c.text) << c.in;
  }
  struct StatusCase {
    int code;
    bool valid;
    const char* text;
  };
  for (const StatusCase& c : std::vector<StatusCase>{{0, false, "Internal Server Error"},
                                                     {99, false, "Internal Server Error"},
                                                     {100, true, "Continue"},
                                                     {404, true, "Not Found"},
                                                     {504, true, "Gateway Timeout"},
                                                     {599, true, "Internal Server Error"},
                                                     {600, false, "Internal Server Error"}}) {
    EXPECT_EQ(Status(c.code).IsValid(), c.valid) << c.code;
    EXPECT_EQ(Status(c.code).String(), c.text) << c.code;
  }
}

TEST(ErrorSourceTest, StatusSourceCell) {
  base::Context bare;
  EXPECT_EQ(ErrorSourceFromContext(bare), kErrorSourcePlugin);
  Error e = WithSource(bare, kErrorSourceDownstream);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "the provided context does not have a status source");

  base::Context ctx = InitErrorSource(bare);
  EXPECT_EQ(ErrorSourceFromContext(ctx), kErrorSourcePlugin);
  // The cell is shared by reference with every context derived from it.
  auto [child, cancel] = ctx.WithCancel();
  EXPECT_TRUE(WithSource(child, kErrorSourceDownstream).ok());
  EXPECT_EQ(ErrorSourceFromContext(ctx), kErrorSourceDownstream);
  cancel();
}

}  // namespace
}  // namespace tarnix::config
