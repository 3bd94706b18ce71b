#include "internal/platform/path_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal/platform/files.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// Whether the descriptor has events waiting, without waiting for them:
// inotify queues an event before the call that caused it returns.
bool Readable(const PathWatch& w) {
  pollfd p{.fd = w.Fd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Drains and says whether anything of interest had changed; a failed drain
// fails the test.
bool Changed(PathWatch& w) {
  auto changed = w.Drain();
  EXPECT_TRUE(changed) << changed.error().Text();
  return changed && *changed;
}

class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = PathWatch::New();
    ASSERT_TRUE(w) << w.error().Text();
    watch_.emplace(std::move(*w));
    ASSERT_EQ(::mkdir(dir_.Path("wt").c_str(), 0700), 0);
  }
  PathWatch& w() { return *watch_; }

  TempDir dir_;
  std::optional<PathWatch> watch_;
};

TEST_F(PathWatchTest, AFileWrittenInAWatchedDirectoryIsReportedOnce) {
  auto h = w().Watch(dir_.Path("wt"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_FALSE(Readable(w()));
  EXPECT_FALSE(Changed(w())) << "nothing happened yet";

  WriteTestFile(dir_.Path("wt/.velmora-handoff-report.md"), "# report\n");
  EXPECT_TRUE(Readable(w()));
  EXPECT_TRUE(Changed(w()));
  EXPECT_FALSE(Readable(w())) << "drained";
  EXPECT_FALSE(Changed(w()));

  // Removing or renaming an entry counts as well.
  ASSERT_EQ(::rename(dir_.Path("wt/.velmora-handoff-report.md").c_str(), dir_.Path("wt/r.rejected-1").c_str()), 0);
  EXPECT_TRUE(Changed(w()));
  ASSERT_EQ(::unlink(dir_.Path("wt/r.rejected-1").c_str()), 0);
  EXPECT_TRUE(Changed(w()));
}

TEST_F(PathWatchTest, NothingIsReportedOfDirectoriesNotWatched) {
  ASSERT_EQ(::mkdir(dir_.Path("other").c_str(), 0700), 0);
  auto h = w().Watch(dir_.Path("wt"));
  ASSERT_TRUE(h) << h.error().Text();
  WriteTestFile(dir_.Path("other/done"), "");
  WriteTestFile(dir_.Path("wt-sibling"), "");
  EXPECT_FALSE(Readable(w()));
  EXPECT_FALSE(Changed(w()));

  // Watched twice, unwatched once: still watched; then no more.
  auto again = w().Watch(dir_.Path("wt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h);
  w().Unwatch(*h);
  WriteTestFile(dir_.Path("wt/a"), "");
  EXPECT_TRUE(Changed(w()));
  w().Unwatch(*h);
  EXPECT_FALSE(w().Valid(*h));
  WriteTestFile(dir_.Path("wt/b"), "");
  EXPECT_FALSE(Changed(w()));
  w().Unwatch(*h);  // once too often: ignored
  w().Unwatch(PathWatch::kNoHandle);
}

// A caller that keeps a directory's count knows whether it changed since.
TEST_F(PathWatchTest, EachDirectoryCountsItsOwnChanges) {
  ASSERT_EQ(::mkdir(dir_.Path("other").c_str(), 0700), 0);
  auto a = w().Watch(dir_.Path("wt"));
  auto b = w().Watch(dir_.Path("other"));
  ASSERT_TRUE(a && b);
  const uint64_t a0 = w().Changes(*a), b0 = w().Changes(*b);
  WriteTestFile(dir_.Path("wt/done"), "");
  EXPECT_EQ(w().Changes(*a), a0) << "counted as the events are drained";
  EXPECT_TRUE(Changed(w()));
  EXPECT_GT(w().Changes(*a), a0);
  EXPECT_EQ(w().Changes(*b), b0);
}

TEST_F(PathWatchTest, AMarkerDirectoryCreatedLaterIsSeenAtTheRootThenWatchedItself) {
  auto root = w().Watch(dir_.Path("wt"));
  ASSERT_TRUE(root);
  auto early = w().Watch(dir_.Path("wt/.velmora"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "watch " + dir_.Path("wt/.velmora") + ": No such file or directory");
  EXPECT_TRUE(IsError(early.error(), ErrNotExist));

  ASSERT_EQ(::mkdir(dir_.Path("wt/.velmora").c_str(), 0700), 0);
  EXPECT_TRUE(Changed(w()));
  auto marker_dir = w().Watch(dir_.Path("wt/.velmora"));
  ASSERT_TRUE(marker_dir) << marker_dir.error().Text();
  WriteTestFile(dir_.Path("wt/.velmora/done"), "");
  EXPECT_TRUE(Changed(w()));
  EXPECT_EQ(w().size(), 2u);
}

TEST_F(PathWatchTest, ARemovedOrMovedDirectoryEndsItsWatchWithoutAnErrorLoop) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    ASSERT_EQ(::mkdir(dir_.Path("wt/.velmora").c_str(), 0700), 0);
    auto h = w().Watch(dir_.Path("wt/.velmora"));
    ASSERT_TRUE(h);
    if (moved) {
      ASSERT_EQ(::rename(dir_.Path("wt/.velmora").c_str(), dir_.Path("aside").c_str()), 0);
    } else {
      ASSERT_EQ(::rmdir(dir_.Path("wt/.velmora").c_str()), 0);
    }
    EXPECT_TRUE(Changed(w()));
    EXPECT_FALSE(w().Valid(*h));
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(Readable(w()));
      EXPECT_FALSE(Changed(w()));
    }
    if (moved) {
      WriteTestFile(dir_.Path("aside/done"), "");  // no longer where the marker is looked for
      EXPECT_FALSE(Changed(w()));
    }
    w().Unwatch(*h);
    EXPECT_EQ(w().size(), 0u);
  }
}

TEST_F(PathWatchTest, OnlyDirectoriesAreWatchedAndLinksAreNotFollowed) {
  WriteTestFile(dir_.Path("file"), "");
  ASSERT_EQ(::symlink(dir_.Path("wt").c_str(), dir_.Path("link").c_str()), 0);
  for (const char* name : {"file", "link"}) {
    auto h = w().Watch(dir_.Path(name));
    ASSERT_FALSE(h) << name;
    EXPECT_EQ(h.error().Text(), "watch " + dir_.Path(name) + ": Not a directory");
  }
  EXPECT_EQ(w().size(), 0u);
}

// A queue the kernel had to cut short may have dropped exactly the event
// waited for: an overflow reads as a change. The queue is filled with events
// of a directory no longer watched, which by themselves are no change, so
// that only the overflow tells.
TEST_F(PathWatchTest, AnOverflowedQueueCountsAsAChange) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  auto h = w().Watch(dir_.Path("wt"));
  ASSERT_TRUE(h);
  ASSERT_EQ(::mkdir(dir_.Path("quiet").c_str(), 0700), 0);
  auto quiet = w().Watch(dir_.Path("quiet"));
  ASSERT_TRUE(quiet);
  const uint64_t quiet_before = w().Changes(*quiet);
  // Each file is two events (created, closed after writing).
  for (long i = 0; i <= limit / 2 + 1; ++i) WriteTestFile(dir_.Path("wt/f" + std::to_string(i)), "");
  w().Unwatch(*h);
  ASSERT_TRUE(Readable(w()));
  int drains = 0;
  while (Readable(w()) && drains < 1000) {
    EXPECT_TRUE(Changed(w())) << "drain " << drains;
    ++drains;
  }
  EXPECT_FALSE(Readable(w())) << "the queue was drained in " << drains << " calls";
  EXPECT_FALSE(Changed(w()));
  EXPECT_GT(w().Changes(*quiet), quiet_before) << "what was dropped may have been its";
}

}  // namespace
}  // namespace velmora
