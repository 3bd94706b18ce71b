/*
 * Runs a real sleep in a nested directory on a second thread, polls until the scan sees it, then
 * checks which names and directories match.
 */
#include "internal/platform/running.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/process.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

TEST(ProcessRunsIn, SeesAProcessByNameInADirectoryOrBelow) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.Path("a/sub/.keep"), "");
  testing::WriteTestFile(dir.Path("ab/.keep"), "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sleeper([ctx = ctx, &dir] {
    Command c;
    c.argv = {"sleep", "30"};
    c.dir = dir.Path("a/sub");
    (void)DefaultRunner().Run(ctx, c);
  });
  struct Case {
    const char* name;
    std::string process, dir;
    bool want;
  };
  const Case kCases[] = {
      {"its own directory", "sleep", dir.Path("a/sub"), true},
      {"a directory above", "sleep", dir.Path("a"), true},
      {"a sibling sharing a prefix", "sleep", dir.Path("ab"), false},
      {"another name", "git", dir.Path("a"), false},
  };
  bool started = false;
  // The thread may not have started its child yet, so up to 200 tries 10 ms apart, about two
  // seconds, are allowed.
  for (int i = 0; i < 200 && !started; ++i) {
    started = ProcessRunsIn("sleep", dir.Path("a/sub"));
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessRunsIn(c.process, c.dir), c.want);
  }
  // Without the cancel, join would wait out the 30-second sleep. Once join returns, Run has killed
  // and reaped the child, so the last scan finds no /proc entry for it.
  cancel();
  sleeper.join();
  EXPECT_FALSE(ProcessRunsIn("sleep", dir.Path("a"))) << "gone once it ended";
}

}  // namespace
}  // namespace velmora
