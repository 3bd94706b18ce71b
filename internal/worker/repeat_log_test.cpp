// What a task's step, run on a worker of its own, gives back of its
// streaks: its own changes, never an older copy of what the loop changed.
#include "internal/worker/repeat_log.h"

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

TEST(RepeatLog, AStepGivesBackItsOwnChangesOnly) {
  const RepeatLog::Key start{"a", "start"}, capture{"a", "publish capture"}, release{"a", "release"};
  RepeatLog log;
  ASSERT_TRUE(log.Failed(start, "no project").first);
  ASSERT_TRUE(log.Failed(capture, "503").first);
  ASSERT_TRUE(log.Failed(release, "push refused").first);
  ASSERT_TRUE(log.Failed({"b", "start"}, "other task").first);

  const RepeatLog before = log.Of("a");
  EXPECT_EQ(before.size(), 3u);
  RepeatLog after = before;
  EXPECT_TRUE(after.Failed(start, "git refused").changed);  // the step failed another way
  EXPECT_EQ(after.Succeeded(release), 1);                  // and ended another streak
  EXPECT_EQ(log.Succeeded(capture), 1);                    // the loop, meanwhile

  log.TakeBack(before, after);
  EXPECT_EQ(log.size(), 2u) << "a: start, b: start";
  EXPECT_FALSE(log.Failed(start, "git refused").changed) << "the step's text was taken back";
  EXPECT_EQ(log.Succeeded(start), 3);
  EXPECT_EQ(log.Succeeded(capture), 0) << "an ended streak is not brought back by the step's copy";
  EXPECT_EQ(log.Succeeded(release), 0);

  // A streak not yet told ends with nothing to tell; the worker's own outlive every task.
  EXPECT_FALSE(log.Failed({"", "poll"}, "x", 1).first);
  log.Forget([](const std::string&) { return true; });
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(log.Succeeded({"", "poll"}), 0);
}

}  // namespace
}  // namespace velmora::daemon
