/*
 * Tests Error and Result. Is matches an inner error by identity along the wrap chain, not by its
 * text. A code set on any link is found from the outer error.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

const Error& ErrSentinel() {
  static const Error err("component: sentinel");
  return err;
}

TEST(ErrorTest, IdentityHoldsThroughWrapping) {
  const Error wrapped = Error::Wrap("outer", Error::Wrap("middle", ErrSentinel()));
  EXPECT_EQ(wrapped.message(), "outer: middle: component: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel()));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("component: sentinel"), ErrSentinel()));
  // Is only looks inward along the chain, so the sentinel does not match an error that wraps it.
  EXPECT_FALSE(Is(ErrSentinel(), wrapped));
}

TEST(ErrorTest, WrappingKeepsTheCallersText) {
  const Error cause("no such file or directory");
  const Error err = Error::Wrapping("listen unix \"/x\": no such file or directory", cause);
  // Unwrap gives back the cause exactly; an error built without a cause has no Unwrap value.
  ASSERT_TRUE(err.Unwrap().has_value());
  EXPECT_TRUE(*err.Unwrap() == cause);
  EXPECT_FALSE(cause.Unwrap().has_value());
}

TEST(ErrorTest, CodeIsFoundAlongTheChain) {
  const Error coded = Error::WithCode(14, "transport is closing");
  EXPECT_EQ(Error::Wrap("send", coded).Code(), 14);
  EXPECT_FALSE(Error("plain").Code().has_value());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");
  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = ErrSentinel();
  EXPECT_TRUE(Is(failed.error(), ErrSentinel()));
}

}  // namespace
}  // namespace gw
