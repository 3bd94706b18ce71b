/*
 * Pins down the error chain's promises: how text is built, that wrapped errors stay reachable,
 * that sentinels match by identity, and that the early-return macro passes failures on. The tests
 * share one sentinel, and two small helper functions give the macro realistic callers.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

const Error kProtocol = Error::Sentinel("tolvar: protocol error");

TEST(ErrorTest, EmptyErrorMeansNoFailure) {
  Error none;
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(none.Cause().Empty());
  EXPECT_FALSE(none.Is(kProtocol));
}

TEST(ErrorTest, WrapBuildsTextAndKeepsEveryLinkReachable) {
  Error inner = Wrap("agent.prompt", kProtocol);
  Error outer = Wrap("tolvar", inner);
  EXPECT_EQ(outer.Text(), "tolvar: agent.prompt: tolvar: protocol error");
  EXPECT_EQ(outer.Cause().Text(), "agent.prompt: tolvar: protocol error");
  EXPECT_EQ(outer.Cause().Cause().Text(), "tolvar: protocol error");
  EXPECT_TRUE(outer.Cause().Cause().Cause().Empty());
  EXPECT_TRUE(IsError(outer, kProtocol));
  EXPECT_TRUE(IsError(outer, inner));
  // The chain runs from outer to inner, so the inner error doesn't know what wraps it.
  EXPECT_FALSE(IsError(inner, outer));

  // WrapWith takes the text as given, so the cause's text can sit in the middle while the chain
  // stays intact.
  Error custom = WrapWith(outer, "prompt failed: " + outer.Text() + " (after 3 tries)");
  EXPECT_EQ(custom.Text(), "prompt failed: tolvar: agent.prompt: tolvar: protocol error (after 3 tries)");
  EXPECT_TRUE(IsError(custom, kProtocol));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  Error copy = kProtocol;
  EXPECT_TRUE(IsError(copy, kProtocol));
  EXPECT_FALSE(IsError(Error("tolvar: protocol error"), kProtocol));
  // A flattened error (%v) keeps the text but not the cause.
  Error flattened(Wrap("x", kProtocol).Text());
  EXPECT_EQ(flattened.Text(), "x: tolvar: protocol error");
  EXPECT_FALSE(IsError(flattened, kProtocol));
}

Result<int> Parse(int v) {
  if (v < 0) return Fail("negative: " + std::to_string(v));
  return v;
}

// Shows both ways to pass a failure on: the macro returns the first one unchanged, the explicit
// branch adds a prefix to the second.
Status UseBoth(int a, int b, int* sum) {
  VELMORA_TRY(Parse(a));
  Result<int> second = Parse(b);
  if (!second) return Fail(Wrap("second", second.error()));
  *sum = a + *second;
  return Ok();
}

TEST(ErrorTest, TryPropagatesFailureAndPassesSuccess) {
  int sum = 0;
  EXPECT_TRUE(UseBoth(1, 2, &sum));
  EXPECT_EQ(sum, 3);
  Status first = UseBoth(-1, 2, &sum);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "negative: -1");
  // Only b is negative here, so the text gains the prefix "second: " that the first case lacks.
  Status second = UseBoth(1, -2, &sum);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "second: negative: -2");
}

}  // namespace
}  // namespace velmora
