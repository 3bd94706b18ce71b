/*
 * Runs save, load, EncodeState and DecodeState against real files in a temporary directory. A test
 * gives a worker a state path, then fills its state or writes the file by hand, and checks the
 * worker, the file's bytes, mode or inode, the names left in the directory and the log. What save
 * remembers of its last write lives in the worker, so tests of skipped saves keep using one
 * worker, while tests of a restart load into a second one made with the same path.
 */
#include "internal/worker/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "testing/support/fifo.h"
#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix, while it lives.
class LogLines {
 public:
  LogLines() {
    // The prefix is 20 bytes: 10 for the date, a space, 8 for the time and a space. The min keeps
    // a shorter line from throwing, since substr fails on a start past the end.
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line.substr(std::min<size_t>(20, line.size()))); });
  }
  // The sink holds a pointer to this object, so it must be taken out before lines_ is destroyed.
  ~LogLines() { SetLogSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Sets nothing but the path. State and save cache start at their defaults, so a second worker made
// with the same path stands for a restarted one.
worker WithState(const std::string& path) {
  worker w;
  w.settings.statePath = path;
  return w;
}

TEST(StateFile, RoundTripKeepsEverything) {
  testing::TempDir dir;
  // The "state" directory does not exist yet: save has to create it, and its mode is checked
  // below.
  worker w = WithState(dir.Path("state/worker.json"));
  w.state.cursor = 42;
  tolvar::Session s;
  // The session fields set here differ from their empty, zero or false defaults, so a member
  // dropped by the encoder or the decoder shows up as a mismatch.
  s.PaneID = "p1";
  s.Worktree = "/wt/t1";
  s.Harness = "codex";
  s.TaskFileSHA = "abc";
  s.HandoffRequested = true;
  s.ReleaseRef = "ref-2";
  s.ReleaseAnchor = std::string(40, 'a');
  // Five nanoseconds past the second: a format that rounds to seconds, milliseconds or
  // microseconds would fail the comparison after loading.
  s.HandoffRequestedAt = Time::FromUnix(1'766'000'000, 5);
  s.RejectedReports = 2;
  s.FailedReleases = 1;
  s.ResultSHA = std::string(40, 'b');
  s.ResultBranch = "velmora/t1";
  s.ResultRemote = "origin";
  s.Evidence = R"({"task_id":"t1"})";
  s.EvidenceRef = "ref-3";
  s.Completed = true;
  s.Notice = "fix the gate";
  s.NoticeAbout = tolvar::kNoticeDeliver;
  s.NoticeState = tolvar::kNoticeSending;
  w.state.sessions["t1"] = s;
  domain::Task t;
  t.ID = "t1";
  t.Project = "proj";
  t.Capability = {"go"};
  w.state.tasks["t1"] = t;
  // The time is 1,766,000,000 s plus 123 ms, in the machine's local offset. The byte comparison at
  // the end needs both the fraction and the offset to survive.
  w.state.leases["t1"] = lease{"ref-1", 7, Time::FromUnixNanosLocal(1'766'000'000'123'000'000)};
  ASSERT_TRUE(save(w));

  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("state").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(w.settings.statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh worker, so that what is checked below can only have come from the file.
  worker back = WithState(w.settings.statePath);
  ASSERT_TRUE(load(back));
  EXPECT_EQ(back.state.cursor, 42u);
  EXPECT_EQ(back.state.sessions.at("t1").PaneID, "p1");
  EXPECT_TRUE(back.state.sessions.at("t1").HandoffRequested);
  EXPECT_EQ(back.state.sessions.at("t1").ReleaseRef, "ref-2");
  EXPECT_EQ(back.state.sessions.at("t1").ReleaseAnchor, std::string(40, 'a'));
  EXPECT_EQ(back.state.sessions.at("t1").HandoffRequestedAt, s.HandoffRequestedAt);
  EXPECT_EQ(back.state.sessions.at("t1").RejectedReports, 2);
  EXPECT_EQ(back.state.sessions.at("t1").FailedReleases, 1);
  {
    const tolvar::Session& b = back.state.sessions.at("t1");
    EXPECT_EQ(b.ResultSHA, s.ResultSHA);
    EXPECT_EQ(b.ResultBranch, s.ResultBranch);
    EXPECT_EQ(b.ResultRemote, s.ResultRemote);
    EXPECT_EQ(b.Evidence, s.Evidence);
    EXPECT_EQ(b.EvidenceRef, s.EvidenceRef);
    EXPECT_TRUE(b.Completed);
    EXPECT_EQ(b.Notice, s.Notice);
    EXPECT_EQ(b.NoticeAbout, s.NoticeAbout);
    EXPECT_EQ(b.NoticeState, s.NoticeState);
  }
  EXPECT_EQ(back.state.tasks.at("t1").Capability, std::vector<std::string>{"go"});
  EXPECT_EQ(back.state.leases.at("t1").HandoffRef, "ref-1");
  EXPECT_EQ(back.state.leases.at("t1").Version, 7);
  EXPECT_EQ(back.state.leases.at("t1").Until, w.state.leases.at("t1").Until);
  // Saving what was loaded gives the same bytes.
  EXPECT_EQ(EncodeState(back.state.cursor, back.state.sessions, back.state.tasks, back.state.leases),
            testing::ReadTestFile(w.settings.statePath));
}

TEST(StateFile, EmptyMapsAreObjects) {
  // Empty maps must appear as {} and not be left out. The literal also pins the member order, on
  // which the prefix check of the next test relies.
  EXPECT_EQ(EncodeState(workerState{}), R"({"version":1,"cursor":0,"sessions":{},"tasks":{},"leases":{}})");
}

// A file from before the format had a version is read as it is, and the
// next save names the version.
TEST(StateFile, FileWithoutVersionIsTheOlderFormatAndIsRead) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  // The lease's own "version":3 is not the file's format version: only a top-level member counts,
  // and this file has none.
  testing::WriteTestFile(w.settings.statePath,
                         R"({"cursor":42,"sessions":{"t1":{"pane_id":"p1"}},"tasks":{},)"
                         R"("leases":{"t1":{"version":3,"until":"2026-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(load(w));
  EXPECT_EQ(w.state.cursor, 42u);
  EXPECT_EQ(w.state.sessions.at("t1").PaneID, "p1");
  EXPECT_EQ(w.state.leases.at("t1").Version, 3);
  w.state.cursor = 43;
  ASSERT_TRUE(save(w));
  // The rest of the file is not compared, since the version and the changed cursor come first in
  // the text.
  EXPECT_TRUE(testing::ReadTestFile(w.settings.statePath).starts_with(R"({"version":1,"cursor":43,)"));
}

// A newer worker's file is refused whole, whatever its other members hold,
// and stays byte for byte where it is: nothing is set aside, logged (the
// caller logs the error once) or loaded.
TEST(StateFile, NewerVersionIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.Path("s.json");
  // The cursor and the tasks have types this worker would refuse as malformed. Getting
  // ErrNewerState instead shows that the version is looked at before them.
  const std::string newer = R"({"version":2,"cursor":"a string now","tasks":[1,2],"leases":{"t1":{"version":1}}})";
  testing::WriteTestFile(path, newer);
  LogLines log;
  worker w = WithState(path);
  // Not zero, so that a load which reset the state before failing would be noticed.
  w.state.cursor = 7;
  auto loaded = load(w);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(IsError(loaded.error(), ErrNewerState));
  EXPECT_EQ(loaded.error().Text(), "state file " + path +
                                       ": format version 2 is newer than this worker reads (1); it is left as it is: "
                                       "run a worker that reads it, or move it away");
  EXPECT_EQ(w.state.cursor, 7u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(testing::ReadTestFile(path), newer);
  // The single entry shows that no ".bad-" copy and no temporary file was made.
  EXPECT_EQ(ListDir(dir.path()).value(), std::vector<std::string>{"s.json"});

  // This is 2^64 - 1, the largest value of a uint64_t. It must still count as newer, and neither
  // wrap round nor pass for a malformed number.
  auto decoded = DecodeState(R"({"version":18446744073709551615})");
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(IsError(decoded.error(), ErrNewerState));
}

// A version that no worker writes is a bad file like any other: set aside.
TEST(StateFile, MalformedVersionIsABadFile) {
  // A string, zero, a negative number and a fraction. The first two also hold a valid cursor of 5,
  // so the 0 expected below shows that no part of the file was used.
  for (const char* bad : {R"({"version":"1","cursor":5})", R"({"version":0,"cursor":5})", R"({"version":-1})",
                          R"({"version":1.5})"}) {
    SCOPED_TRACE(bad);
    testing::TempDir dir;
    worker w = WithState(dir.Path("s.json"));
    testing::WriteTestFile(w.settings.statePath, bad);
    LogLines log;
    ASSERT_TRUE(load(w));
    EXPECT_EQ(w.state.cursor, 0u);
    EXPECT_FALSE(Exists(w.settings.statePath)) << "kept aside";
    ASSERT_EQ(log.lines().size(), 1u);
    // The text after this prefix depends on which bad value was given, and the name of the kept
    // file on the clock, so just the start is compared.
    EXPECT_TRUE(log.lines()[0].starts_with("state file " + w.settings.statePath + " ignored: json: \"version\": "))
        << log.lines()[0];
  }
}

// Steps change the maps in place and call save with no bookkeeping: every
// kind of change must reach the file, and a save after none must not encode.
TEST(StateFile, EveryChangeIsSavedAndNoChangeIsNotEncoded) {
  // One kind of change: `change` is applied to a worker that has already saved, and `saved` looks
  // for its effect in the state decoded from disk.
  struct Case {
    const char* name;
    std::function<void(worker&)> change;
    std::function<bool(const workerState&)> saved;
  };
  // The task rows go in by [], at, find and whole assignment, because tasks are tracked by a
  // change count and each way in has to be noticed. "lease offset only" keeps the instant and
  // moves the offset from 0 to 3600 seconds: comparing instants would miss it, comparing encodings
  // does not.
  const Case kCases[] = {
      {"cursor", [](worker& w) { w.state.cursor = 9; }, [](const workerState& s) { return s.Cursor == 9; }},
      {"session added", [](worker& w) { w.state.sessions["t2"] = tolvar::Session{.PaneID = "p2"}; },
       [](const workerState& s) { return s.Sessions.count("t2") == 1; }},
      {"session changed through an iterator",
       [](worker& w) { w.state.sessions.begin()->second.HandoffRequested = true; },
       [](const workerState& s) { return s.Sessions.at("t1").HandoffRequested; }},
      {"session erased", [](worker& w) { w.state.sessions.erase("t1"); },
       [](const workerState& s) { return s.Sessions.empty(); }},
      {"lease renewed in place", [](worker& w) { w.state.leases["t1"].Version = 8; },
       [](const workerState& s) { return s.Leases.at("t1").Version == 8; }},
      {"lease offset only",
       [](worker& w) { w.state.leases["t1"].Until = Time::FromUnix(w.state.leases["t1"].Until.UnixSeconds(), 0, 3600); },
       [](const workerState& s) { return s.Leases.at("t1").Until.OffsetSeconds() == 3600; }},
      {"task replaced", [](worker& w) { w.state.tasks["t1"] = domain::Task{.ID = "t1", .Title = "new"}; },
       [](const workerState& s) { return s.Tasks.at("t1").Title == "new"; }},
      {"task changed through a reference", [](worker& w) { w.state.tasks.at("t1").Version = 3; },
       [](const workerState& s) { return s.Tasks.at("t1").Version == 3; }},
      {"task changed through find", [](worker& w) { w.state.tasks.find("t1")->second.State = "done"; },
       [](const workerState& s) { return s.Tasks.at("t1").State == "done"; }},
      {"tasks replaced whole", [](worker& w) { w.state.tasks = std::map<std::string, domain::Task>{}; },
       [](const workerState& s) { return s.Tasks.empty(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    worker w = WithState(dir.Path("s.json"));
    w.state.sessions["t1"] = tolvar::Session{.PaneID = "p1"};
    // The offset is fixed at 0, not local, so that the 3600 of the offset case differs from it on
    // a machine in any time zone.
    w.state.leases["t1"] = lease{"", 7, Time::FromUnix(1'766'000'000, 0, 0)};
    // Makes t0 to t999, which include the t1, t2 and t3 looked up below. Without them at would
    // throw and find would return the end.
    for (int i = 0; i < 1000; ++i) w.state.tasks["t" + std::to_string(i)] = domain::Task{.ID = "t" + std::to_string(i)};
    ASSERT_TRUE(save(w));
    // The count after the first save is the baseline: the two saves that follow must leave it
    // where it is.
    const uint64_t encodes = w.cache.lastSave.encodes;
    ASSERT_TRUE(save(w));
    (void)std::as_const(w.state.tasks).at("t1");  // reading changes nothing
    (void)w.state.tasks.at("t2");                   // nor a lookup that could have
    // Writes back what is already there: t3 never had a title, and the lease was made with version
    // 7. Access that could change a value must not count as a change when the value stays equal.
    w.state.tasks.find("t3")->second.Title = "";
    w.state.leases["t1"].Version = 7;
    ASSERT_TRUE(save(w));
    EXPECT_EQ(w.cache.lastSave.encodes, encodes) << "nothing changed, nothing encoded";
    c.change(w);
    ASSERT_TRUE(save(w));
    auto on_disk = DecodeState(testing::ReadTestFile(w.settings.statePath));
    ASSERT_TRUE(on_disk) << on_disk.error().Text();
    EXPECT_TRUE(c.saved(*on_disk));
    // Compares the whole state, not just the changed member, so that a save which reused an
    // outdated encoding of some other part would fail here.
    EXPECT_EQ(EncodeState(*on_disk), EncodeState(w.state.cursor, w.state.sessions, w.state.tasks, w.state.leases));
  }
}

// load reads whatever save wrote, however large: here just past the 256 MiB
// that load once refused, which reset the worker at its next start.
TEST(StateFile, LargeStateLoadsBack) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  w.state.cursor = 77;
  // 64 KiB each: 4096 of these make exactly 256 MiB, so the 4200 tasks below give 275,251,200
  // bytes of descriptions against a limit of 268,435,456.
  const std::string description(size_t(64) << 10, 'd');
  for (int i = 0; i < 4200; ++i) {
    w.state.tasks["t" + std::to_string(i)] = domain::Task{.ID = "t" + std::to_string(i), .Description = description};
  }
  w.state.leases["t1"] = lease{"ref", 3, Time::FromUnix(1'766'000'000, 0, 0)};
  ASSERT_TRUE(save(w));
  // Guards the test itself: if the encoding became smaller, loading would no longer cross the old
  // limit and the checks below would prove nothing.
  ASSERT_GT(StatFile(w.settings.statePath)->size, uint64_t(256) << 20);
  worker back = WithState(w.settings.statePath);
  ASSERT_TRUE(load(back));
  EXPECT_EQ(back.state.cursor, 77u);
  EXPECT_EQ(back.state.tasks.size(), 4200u);
  EXPECT_EQ(back.state.tasks.at("t4199").Description, description);
  EXPECT_EQ(back.state.leases.at("t1").HandoffRef, "ref");
}

// A file that is there but cannot be used is ignored as before, but said in
// one log line and kept for the operator, where the next save cannot
// overwrite it; a second one the same second gets a name of its own.
TEST(StateFile, UnusableFileIsLoggedAndKeptAside) {
  testing::TempDir dir;
  const std::string path = dir.Path("s.json");
  {
    // Kept in a block so that its destructor, which clears the sink, has run before the second
    // capture is set up further down.
    LogLines log;
    // The first text is valid JSON with a cursor of the wrong type, the second breaks off. They
    // fail at different stages, but both must end in a renamed file and one log line.
    for (const char* bad : {R"({"cursor":"42"})", "{\"cursor\":4"}) {
      testing::WriteTestFile(path, bad);
      worker w = WithState(path);
      ASSERT_TRUE(load(w));
      EXPECT_EQ(w.state.cursor, 0u);
      EXPECT_FALSE(Exists(path));
    }
    auto kept = ListDir(dir.path());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    // The checks below need the listing to give the file set aside first before the second one:
    // the joined contents and the two log lines are both compared in that order.
    const std::string first = dir.Path((*kept)[0]), second = dir.Path((*kept)[1]);
    // Only the century of the UTC time is matched, as the rest depends on when the test runs.
    EXPECT_TRUE((*kept)[0].starts_with("s.json.bad-20")) << (*kept)[0];
    EXPECT_EQ(testing::ReadTestFile(first) + testing::ReadTestFile(second),
              std::string(R"({"cursor":"42"})") + "{\"cursor\":4");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "state file " + path + " ignored: json: \"cursor\": want unsigned integer, got string; kept as " + first,
                               "state file " + path + " ignored: unexpected end of JSON input; kept as " + second}));
  }

  // A directory or a FIFO in its place cannot be read: said at once, and
  // left where it is.
  LogLines log;
  ASSERT_TRUE(MkdirAll(dir.Path("d.json")));
  worker d = WithState(dir.Path("d.json"));
  ASSERT_TRUE(load(d));
  // Opening a FIFO for reading normally waits for a writer. This one has none, so a plain open in
  // load would hang the worker's start.
  testing::WriterlessFifo fifo(dir.Path("f.json"));
  worker f = WithState(fifo.path());
  ASSERT_TRUE(load(f));
  EXPECT_FALSE(fifo.blocked()) << "waited on a FIFO";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "state file " + d.settings.statePath + " ignored: read " + d.settings.statePath +
                                 ": not a regular file (directory)",
                             "state file " + fifo.path() + " ignored: read " + fifo.path() + ": not a regular file (fifo)"}));
  // Unlike the malformed files above, what is not a regular file is not renamed, and its log line
  // has no "kept as" part.
  EXPECT_TRUE(IsDir(d.settings.statePath));
}

// A save killed mid-write leaves its temporary file, as large as the state;
// start-up removes those of its own state file and nothing else.
TEST(StateFile, StartUpRemovesLeftoversOfKilledSaves) {
  testing::TempDir dir;
  const std::string path = dir.Path("s.json");
  testing::WriteTestFile(path, R"({"cursor":5})");
  // The pattern is a dot, the state file's name, ".tmp-" and groups of digits.
  const std::vector<std::string> leftovers = {".s.json.tmp-123-1-456", ".s.json.tmp-9-99-1"};
  // Near misses that must survive: a file set aside earlier, the leftover of another state file, a
  // name without the dash after "tmp", and one without the leading dot.
  const std::vector<std::string> others = {"s.json.bad-20261220T000000Z", ".t.json.tmp-123-1-456", ".s.json.tmpx",
                                           "s.json.tmp-1"};
  for (const auto& name : leftovers) testing::WriteTestFile(dir.Path(name), "{\"cursor\":");
  for (const auto& name : others) testing::WriteTestFile(dir.Path(name), "x");
  ASSERT_TRUE(MkdirAll(dir.Path(".s.json.tmp-dir")));  // not a file a save makes
  LogLines log;
  worker w = WithState(path);
  ASSERT_TRUE(load(w));
  EXPECT_EQ(w.state.cursor, 5u);
  for (const auto& name : leftovers) EXPECT_FALSE(Exists(dir.Path(name))) << name;
  for (const auto& name : others) EXPECT_TRUE(Exists(dir.Path(name))) << name;
  EXPECT_TRUE(IsDir(dir.Path(".s.json.tmp-dir")));
  // One line for all removals. The count is 2, so the directory with a matching name was not
  // counted either.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"removed 2 temporary files of an interrupted save of " + path});
}

TEST(StateFile, BadFilesGiveTheEmptyState) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    uint64_t want_cursor;
  };
  // "null" counts as an empty state, and members that are absent keep their defaults. 4.0 is
  // refused although its value is whole. In "bad nested lease" the cursor of 42 is valid, yet 0 is
  // expected: one bad member discards the whole file.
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
    if (c.content != nullptr) testing::WriteTestFile(w.settings.statePath, c.content);
    // Succeeds in every case here, because load fails only for a file of a newer format.
    ASSERT_TRUE(load(w));
    EXPECT_EQ(w.state.cursor, c.want_cursor);
    EXPECT_TRUE(w.state.sessions.empty());
    EXPECT_TRUE(w.state.tasks.empty());
    EXPECT_TRUE(w.state.leases.empty());
  }
}

TEST(StateFile, ExistingFileKeepsItsMode) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  testing::WriteTestFile(w.settings.statePath, "{}");
  // Set by chmod, which the umask does not affect. 0640 differs from the 0600 of a new file, so a
  // save that did not carry the mode over to the replacement would be caught.
  ASSERT_EQ(::chmod(w.settings.statePath.c_str(), 0640), 0);
  w.state.cursor = 3;
  ASSERT_TRUE(save(w));
  struct stat st {};
  ASSERT_EQ(::stat(w.settings.statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StateFile, UnchangedStateIsNotWrittenAgainUnlessTheFileChanged) {
  testing::TempDir dir;
  worker w = WithState(dir.Path("s.json"));
  w.state.cursor = 1;
  ASSERT_TRUE(save(w));
  auto first = StatFile(w.settings.statePath);
  ASSERT_TRUE(first);
  ASSERT_TRUE(save(w));
  // A save puts a new file in place of the old one, so an unchanged inode number means that
  // nothing was written.
  EXPECT_EQ(StatFile(w.settings.statePath)->ino, first->ino) << "an idle pass writes nothing";

  w.state.cursor = 2;
  ASSERT_TRUE(save(w));
  // The old file still exists while its replacement is being made, so the two cannot share an
  // inode number.
  EXPECT_NE(StatFile(w.settings.statePath)->ino, first->ino);
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.settings.statePath))->Cursor, 2u);

  // The worker's state stays the same from here on. Only a look at the file on disk can tell save
  // that it has to write again.
  ASSERT_TRUE(RemoveFile(w.settings.statePath));
  ASSERT_TRUE(save(w));
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.settings.statePath))->Cursor, 2u) << "a removed file is written again";
  testing::WriteTestFile(w.settings.statePath, "{}");
  ASSERT_TRUE(save(w));
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w.settings.statePath))->Cursor, 2u) << "an overwritten file too";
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
