/*
 * Checks how errors are built, nested and searched. Wrappers such as NetOpError and URLError put
 * their own text in front of the inner message, and errors::Is and errors::As walk down the chain
 * to find a given error or type. The last test covers Result, which carries either a value or such
 * an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "base/net_error.h"
#include "base/result.h"

namespace tarnix::base {
namespace {

TEST(ErrorTest, WrapChainIsAndAs) {
  Error refused = ErrnoErr(ECONNREFUSED);
  Error op = Error::Make<NetOpError>("dial", "tcp", "127.0.0.1:9",
                                     Error::Make<SyscallError>("connect", refused));
  Error url = Error::Make<URLError>("Get", "http://127.0.0.1:9/api", op);
  Error top = errors::Errorf("query failed: %w", url);

  EXPECT_EQ(top.Message(),
            "query failed: Get \"http://127.0.0.1:9/api\": dial tcp 127.0.0.1:9: connect: "
            "connection refused");
  ASSERT_NE(errors::As<NetOpError>(top), nullptr);
  EXPECT_EQ(errors::As<NetOpError>(top)->op(), "dial");
  EXPECT_EQ(errors::As<ErrnoError>(top)->code(), ECONNREFUSED);
  EXPECT_TRUE(errors::Is(top, refused));
  EXPECT_TRUE(errors::Is(top, ErrnoErr(ECONNREFUSED)));  // errno values compare by code
  EXPECT_FALSE(errors::Is(top, Canceled()));
  EXPECT_EQ(errors::As<DnsError>(top), nullptr);
}

TEST(ErrorTest, TimeoutLooksThroughWrappers) {
  Error e = errors::Errorf("a: %w", errors::Errorf("b: %w", DeadlineExceeded()));
  // Timeout() asks the outermost error only, so a caller holding an Errorf wrapper has to search
  // with errors::Is; URLError, in contrast, passes on the answer of the error it wraps.
  EXPECT_FALSE(e.Timeout());  // a plain wrapper does not report a timeout itself
  Error url = Error::Make<URLError>("Post", "http://x", IoDeadlineExceeded());
  EXPECT_TRUE(url.Timeout());
  EXPECT_TRUE(errors::Is(e, DeadlineExceeded()));
}

TEST(ErrorTest, JoinAndMultipleWraps) {
  Error a = Error::New("a"), b = Error::New("b");
  EXPECT_TRUE(errors::Join({Error(), Error()}).ok());
  // Empty errors are dropped: they add no blank line to the message, and a join of nothing else is
  // ok.
  Error j = errors::Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(errors::Is(j, a));
  EXPECT_TRUE(errors::Is(j, b));
  Error w = errors::Errorf("%w and %w", a, b);
  EXPECT_EQ(w.Message(), "a and b");
  EXPECT_TRUE(errors::Is(w, b));
  // Only %w links the argument into the chain; %v copies its text, so there is nothing to unwrap.
  EXPECT_EQ(errors::Errorf("no wrap %v", a).Unwrap().size(), 0u);
  EXPECT_TRUE(errors::Is(ErrnoErr(EACCES), ErrPermission()));
}

TEST(ResultTest, ValueOrError) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Error::New("nope");
    return 7;
  };
  auto g = [&](bool fail) -> Result<int> {
    // On failure the macro returns from g at once with f's error, so the doubling runs for a value
    // only: 7 becomes 14.
    TARNIX_ASSIGN_OR_RETURN(int v, f(fail));
    return v * 2;
  };
  EXPECT_EQ(*g(false), 14);
  EXPECT_EQ(g(true).error().Message(), "nope");
  EXPECT_THROW(ThrowPanic("boom"), Panic);
}

}  // namespace
}  // namespace tarnix::base
