/*
 * Checks the form of the stamp linked into the test program itself rather than fixed values, so
 * "unknown" passes as well as a commit ID, and pins the exact text of an encoded Info.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/platform/timefmt.h"

namespace velmora::buildinfo {
namespace {

TEST(BuildInfo, StampHasARevisionATimeAndADirtyFlag) {
  Info info = Current();
  EXPECT_TRUE(RE2::FullMatch(info.Revision, "[0-9a-f]{40}|unknown")) << info.Revision;
  EXPECT_TRUE(info.Dirty == "true" || info.Dirty == "false" || info.Dirty == "unknown") << info.Dirty;
  auto t = Time::ParseRFC3339(info.Time);
  ASSERT_TRUE(t) << info.Time;
  EXPECT_EQ(t->OffsetSeconds(), 0);
  EXPECT_EQ(json::Encode(EncodeInfo({"r", "t", "d"})), R"({"revision":"r","time":"t","dirty":"d"})");
}

}  // namespace
}  // namespace velmora::buildinfo
