/*
 * Tests how a worker's cursor, sessions, tasks and leases are saved to its state path and loaded
 * back. Most tests point a worker at a file in a fresh temporary directory, call save or load,
 * then check the fields, the file's mode bits or its inode. The encoder and decoder are also
 * called directly, to compare exact text and to read the cursor back from disk.
 */
#include "cmd/velmora-worker/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

worker WithState(const std::string& path) {
  worker w;
  w.statePath = path;
  return w;
}

TEST(StateFile, RoundTripKeepsEverything) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("state/worker.json"));
  w.cursor = 42;
  tolvar::Session s;
  s.PaneID = "p1";
  s.Worktree = "/wt/t1";
  s.Harness = "codex";
  s.TaskFileSHA = "abc";
  s.HandoffRequested = true;
  s.ReleaseRef = "ref-2";
  s.ReleaseAnchor = std::string(40, 'a');
  w.sessions["t1"] = s;
  domain::Task t;
  t.ID = "t1";
  t.Project = "proj";
  t.Capability = {"go"};
  w.tasks["t1"] = t;
  // The instant is 1,766,000,000 seconds plus 123 milliseconds, so a format that kept whole
  // seconds only would fail the Until check below.
  w.leases["t1"] = lease{"ref-1", 7, Time::FromUnixNanosLocal(1'766'000'000'123'000'000)};
  ASSERT_TRUE(save(w));

  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("state").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the directory as
  // well as the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(w.statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second worker starts with nothing but the path, so whatever it holds after load came from
  // the file.
  worker back = WithState(w.statePath);
  load(back);
  EXPECT_EQ(back.cursor, 42u);
  EXPECT_EQ(back.sessions.at("t1").PaneID, "p1");
  EXPECT_TRUE(back.sessions.at("t1").HandoffRequested);
  EXPECT_EQ(back.sessions.at("t1").ReleaseRef, "ref-2");
  EXPECT_EQ(back.sessions.at("t1").ReleaseAnchor, std::string(40, 'a'));
  EXPECT_EQ(back.tasks.at("t1").Capability, std::vector<std::string>{"go"});
  EXPECT_EQ(back.leases.at("t1").HandoffRef, "ref-1");
  EXPECT_EQ(back.leases.at("t1").Version, 7);
  EXPECT_EQ(back.leases.at("t1").Until, w.leases.at("t1").Until);
  // Saving what was loaded gives the same bytes.
  EXPECT_EQ(EncodeState(back.cursor, back.sessions, back.tasks, back.leases),
            testing::ReadTestFile(w.statePath));
}

TEST(StateFile, EmptyMapsAreObjects) {
  EXPECT_EQ(EncodeState(workerState{}), R"({"cursor":0,"sessions":{},"tasks":{},"leases":{}})");
}

// Loading is all or nothing. The bad lease comes after a valid cursor of 42, yet the cursor must
// stay 0, and the string cursor must also discard the lease beside it. 4.0 is refused although its
// value is whole.
TEST(StateFile, BadFilesGiveTheEmptyState) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    uint64_t want_cursor;
  };
  static const Case kCases[] = {
      {"no file", nullptr, 0},
      {"null", "null", 0},
      {"only a cursor", R"({"cursor":42})", 42},
      {"string cursor", R"({"cursor":"42","leases":{"t":{"version":1}}})", 0},
      {"float cursor", R"({"cursor":4.0})", 0},
      {"truncated", R"({"cursor":42,"sessions":{"t1":{"pane_id":"p)", 0},
      {"bad nested lease", R"({"cursor":42,"leases":{"t":{"until":"yesterday"}}})", 0},
      {"array", "[]", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    worker w = WithState(dir.Path("s.json"));
    if (c.content != nullptr) testing::WriteTestFile(w.statePath, c.content);
    load(w);
    EXPECT_EQ(w.cursor, c.want_cursor);
    EXPECT_TRUE(w.sessions.empty());
    EXPECT_TRUE(w.tasks.empty());
    EXPECT_TRUE(w.leases.empty());
  }
}

// A changed save puts a new inode in place, as the next test shows, so the 0640 set here survives
// only if save carries the old mode over instead of applying its 0600.
TEST(StateFile, ExistingFileKeepsItsMode) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  testing::WriteTestFile(w.statePath, "{}");
  ASSERT_EQ(::chmod(w.statePath.c_str(), 0640), 0);
  w.cursor = 3;
  ASSERT_TRUE(save(w));
  struct stat st {};
  ASSERT_EQ(::stat(w.statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StateFile, UnchangedStateIsNotWrittenAgainUnlessTheFileChanged) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  w.cursor = 1;
  ASSERT_TRUE(save(w));
  // The inode number serves as the witness: it stays the same if save skipped the write and
  // differs once the file was replaced.
  auto first = StatFile(w.statePath);
  ASSERT_TRUE(first);
  ASSERT_TRUE(save(w));
  EXPECT_EQ(StatFile(w.statePath)->ino, first->ino) << "an idle pass writes nothing";

  w.cursor = 2;
  ASSERT_TRUE(save(w));
  EXPECT_NE(StatFile(w.statePath)->ino, first->ino);
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.statePath))->Cursor, 2u);

  // The worker has not changed since the last save, so only a look at the file itself can tell
  // save to write again.
  ASSERT_TRUE(RemoveFile(w.statePath));
  ASSERT_TRUE(save(w));
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.statePath))->Cursor, 2u) << "a removed file is written again";
  testing::WriteTestFile(w.statePath, "{}");
  ASSERT_TRUE(save(w));
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.statePath))->Cursor, 2u) << "an overwritten file too";
}

TEST(StateFile, UnwritableLocationFails) {
  // A file where the directory should be cannot be written, even by root.
  testing::TempDir dir;
  testing::WriteTestFile(dir.Path("blocker"), "x");
  worker w = WithState(dir.Path("blocker/s.json"));
  EXPECT_FALSE(save(w));
  // The state path itself being a directory fails too, and leaves it alone.
  worker d = WithState(dir.path());
  EXPECT_FALSE(save(d));
}

}  // namespace
}  // namespace velmora::daemon
