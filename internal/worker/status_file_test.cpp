#include "internal/worker/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/worker/last_error.h"
#include "internal/worker/step_runner.h"
#include "internal/worker/task_step.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ReadTestFile;
using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

struct FixedClock : WallClock {
  Time now = Time::FromUnix(1797796800, 0);  // 2026-12-20T20:00:00Z
  Time Now() const override { return now; }
};

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.settings.statePath = dir_.Path("state/worker.json");
    w_.settings.registration.ID = "worker-1";
    w_.services.wallClock = &clock_;
  }
  std::string Written() { return ReadTestFile(w_.settings.statePath + ".status"); }
  void Later(Duration d) { clock_.now = clock_.now.Add(d); }

  TempDir dir_;
  FixedClock clock_;
  worker w_;
};

TEST_F(StatusFile, TellsEachTaskItsStepRotationsAndLastError) {
  StepRunner runner(Context::Background(), 2);
  w_.services.steps = &runner;
  std::atomic<bool> done{false};
  ASSERT_TRUE(runner.Submit("T-3", "release", [&](const Context&) -> StepRunner::Outcome {
    while (!done) std::this_thread::sleep_for(1ms);
    return [](worker&) {};
  }));
  w_.state.cursor = 42;
  w_.state.sessions["T-1"] = tolvar::Session{.PaneID = "%1", .Worktree = dir_.Path("wt/T-1")};
  w_.state.leases["T-1"] = lease{.HandoffRef = "art/1", .Version = 3};
  w_.state.leases["T-2"] = lease{.Version = 1};
  w_.state.sessions["T-3"] = tolvar::Session{.PaneID = "%3", .ReleaseRef = "art/5"};
  stepFailed(w_, "T-1", "deliver", Error("git push: exit status 1"));
  noteHeartbeat(w_, federation::WorkerHealth{.TolvarStatus = "reachable", .CheckedAt = clock_.now}, Ok());
  Later(2s);

  writeStatusFile(w_);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(Written(),
            R"({"version":1,"worker_id":"worker-1","pid":)" + pid +
                R"(,"written_at":"2026-12-20T20:00:02Z",)"
                R"("heartbeat":{"sent_at":"2026-12-20T20:00:00Z","ok":true,"failures_in_a_row":0,"since":"2026-12-20T20:00:00Z"},)"
                R"("agent_host":{"status":"reachable","since":"2026-12-20T20:00:00Z"},"cursor":42,"tasks":{)"
                R"("T-1":{"step":"watching","rotations":1,"last_error":"git push: exit status 1",)"
                R"("last_error_step":"deliver","last_error_at":"2026-12-20T20:00:00Z"},)"
                R"("T-2":{"step":"waiting to start","rotations":0},)"
                R"("T-3":{"step":"release","rotations":1}}})"
                "\n");
  auto back = DecodeStatus(Written());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->WorkerID, "worker-1");
  EXPECT_EQ(back->WrittenAt, clock_.now);
  EXPECT_TRUE(back->Heartbeat.Ok);
  EXPECT_EQ(back->AgentHost.Status, "reachable");
  EXPECT_EQ(back->Cursor, 42u);
  ASSERT_EQ(back->Tasks.size(), 3u);
  EXPECT_EQ(back->Tasks.at("T-1").LastError, "git push: exit status 1");
  EXPECT_EQ(back->Tasks.at("T-1").LastErrorAt, clock_.now.Add(-2s));
  EXPECT_EQ(back->Tasks.at("T-3").Step, "release");

  auto info = StatFile(w_.settings.statePath + ".status");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->mode, 0600u);
  done = true;
  runner.Stop();
}

TEST_F(StatusFile, TheFirstWriteRemovesWhatAKilledOneLeft) {
  WriteTestFile(dir_.Path("state/.worker.json.status.tmp-123"), "{\"version\":");
  writeStatusFile(w_);
  auto names = ListDir(dir_.Path("state"));
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, std::vector<std::string>{"worker.json.status"});
}

TEST_F(StatusFile, WrittenWhenItChangesElseEveryThirtySeconds) {
  w_.state.leases["T-1"] = lease{.Version = 1};
  writeStatusFile(w_);
  const std::string first = Written();
  ASSERT_NE(first.find(R"("written_at":"2026-12-20T20:00:00Z")"), std::string::npos) << first;

  // An idle worker: only the heartbeat's time moves.
  for (int pass = 1; pass <= 5; ++pass) {
    Later(5s);
    noteHeartbeat(w_, federation::WorkerHealth{.TolvarStatus = "unknown"}, Ok());
    noteHeartbeat(w_, federation::WorkerHealth{.TolvarStatus = "unknown"}, Ok());
    if (pass == 1) {
      writeStatusFile(w_);
      ASSERT_NE(Written(), first) << "the first heartbeat is news";
      continue;
    }
    const std::string before = Written();
    writeStatusFile(w_);
    EXPECT_EQ(Written(), before) << "pass " << pass;
  }
  Later(11s);  // 31 s after the last write
  writeStatusFile(w_);
  EXPECT_NE(Written().find(R"("written_at":"2026-12-20T20:00:36Z")"), std::string::npos) << Written();
  EXPECT_NE(Written().find(R"("sent_at":"2026-12-20T20:00:25Z")"), std::string::npos) << Written();

  Later(1s);
  stepFailed(w_, "T-1", "start", Error("no worktree"));
  writeStatusFile(w_);
  EXPECT_NE(Written().find(R"("last_error":"no worktree")"), std::string::npos) << "a change is written at once";
}

TEST_F(StatusFile, ErrorTextsAreRedactedThenCutAtACharacter) {
  const std::string secret = "tok-4f9c2d7e1b";
  AddSecret(secret);
  std::string long_text = "push https://x:" + secret + "@host: ";
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";  // é
  const std::string cut = statusErrorText(Error(long_text));
  EXPECT_LE(cut.size(), kMaxStatusErrorBytes);
  EXPECT_TRUE(cut.ends_with("\xc3\xa9...")) << "cut between characters";
  EXPECT_TRUE(IsValidUTF8(cut));
  EXPECT_EQ(cut.find(secret), std::string::npos);
  EXPECT_TRUE(cut.starts_with("push https://x:[redacted]@host: ")) << cut;
  EXPECT_EQ(statusErrorText(Error("short")), "short");

  // The secret ends just past the cut: redacting first leaves no prefix of it.
  const std::string edge = std::string(kMaxStatusErrorBytes - 8, 'a') + " " + secret;
  EXPECT_EQ(statusErrorText(Error(edge)).find("tok-4f9"), std::string::npos);

  // What the worker keeps goes through the same function.
  w_.state.leases["T-1"] = lease{};
  stepFailed(w_, "T-1", "deliver", Error(long_text));
  EXPECT_EQ(w_.cache.taskErrors.at("T-1").text, cut);
  noteHeartbeat(w_, federation::WorkerHealth{}, Fail(Error(long_text)));
  EXPECT_EQ(w_.cache.heartbeat.error, cut);
}

TEST_F(StatusFile, LastErrorEndsWithItsOwnStepOrItsTask) {
  w_.state.leases["T-1"] = lease{};
  stepFailed(w_, "T-1", "deliver", Error("gate failed"));
  stepSucceeded(w_, "T-1", "pane check");
  ASSERT_EQ(w_.cache.taskErrors.count("T-1"), 1u) << "another step's success says nothing of the delivery";
  stepSucceeded(w_, "T-1", "deliver");
  EXPECT_EQ(w_.cache.taskErrors.count("T-1"), 0u);

  stepFailed(w_, "T-1", "deliver", Error("gate failed"));
  stepFailed(w_, "T-9", "start", Error("gone"));
  writeStatusFile(w_);
  EXPECT_EQ(w_.cache.taskErrors.count("T-9"), 0u) << "a task with neither session nor lease is forgotten";
  EXPECT_EQ(w_.cache.taskErrors.count("T-1"), 1u);
}

TEST_F(StatusFile, RotationsCountEachHandoffOnce) {
  auto rotations = [&] {
    writeStatusFile(w_);
    auto r = w_.cache.rotations.find("T-1");
    return r == w_.cache.rotations.end() ? int64_t(0) : r->second.count;
  };
  w_.state.leases["T-1"] = lease{};
  w_.state.sessions["T-1"] = tolvar::Session{.PaneID = "%1"};
  EXPECT_EQ(rotations(), 0) << "a fresh start";
  w_.state.sessions["T-1"].ReleaseRef = "art/1";  // stored, not yet sent
  EXPECT_EQ(rotations(), 1);
  EXPECT_EQ(rotations(), 1) << "counted once however many passes see it";
  w_.state.sessions.erase("T-1");
  w_.state.leases.erase("T-1");
  EXPECT_EQ(rotations(), 1) << "kept while the task is away";
  w_.state.leases["T-1"] = lease{.HandoffRef = "art/1"};  // leased again with this worker's own handoff
  EXPECT_EQ(rotations(), 1);
  w_.state.sessions["T-1"] = tolvar::Session{.PaneID = "%2", .ReleaseRef = "art/2"};
  EXPECT_EQ(rotations(), 2);
  EXPECT_EQ(rotations(), 2) << "the lease's and the release's documents, both seen again";

  w_.state.leases["T-5"] = lease{.HandoffRef = "art/7"};  // another machine's handoff
  writeStatusFile(w_);
  EXPECT_EQ(w_.cache.rotations.at("T-5").count, 1);
}

TEST_F(StatusFile, ErrorOfAStepBesideTheLoopComesBack) {
  StepRunner runner(Context::Background(), 2);
  w_.services.steps = &runner;
  w_.state.leases["T-1"] = lease{};
  w_.state.sessions["T-1"] = tolvar::Session{.PaneID = "%1"};
  auto run = [&](TaskStep step) {
    ASSERT_TRUE(runTaskStep(Context::Background(), w_, "T-1", "deliver", std::move(step)));
    ASSERT_TRUE(testing::Eventually([&] { return takeInSteps(w_) == 1; }, 5s));
  };
  run([](const Context&, worker& own) { stepFailed(own, "T-1", "deliver", Error("push refused")); });
  ASSERT_EQ(w_.cache.taskErrors.count("T-1"), 1u);
  EXPECT_EQ(w_.cache.taskErrors.at("T-1").text, "push refused");
  EXPECT_EQ(w_.cache.taskErrors.at("T-1").step, "deliver");

  run([](const Context&, worker& own) { stepSucceeded(own, "T-1", "deliver"); });
  EXPECT_EQ(w_.cache.taskErrors.count("T-1"), 0u);

  // A step that leaves the error alone does not undo what the loop recorded meanwhile.
  stepFailed(w_, "T-1", "pane check", Error("agent host down"));
  run([](const Context&, worker&) {});
  EXPECT_EQ(w_.cache.taskErrors.at("T-1").text, "agent host down");
  runner.Stop();
}

TEST_F(StatusFile, HeartbeatStreaksAndAgentHostChanges) {
  const Time t0 = clock_.now;
  auto beat = [&](const char* host, bool ok) {
    noteHeartbeat(w_, federation::WorkerHealth{.TolvarStatus = host, .CheckedAt = clock_.now},
                  ok ? Ok() : Fail(Error("503 Service Unavailable")));
    const workerCache::heartbeatHealth hb = w_.cache.heartbeat;
    Later(5s);
    return hb;
  };
  auto hb = beat("reachable", true);
  EXPECT_TRUE(hb.ok);
  EXPECT_EQ(hb.since, t0);
  EXPECT_EQ(hb.agentHostSince, t0);
  hb = beat("reachable", false);
  EXPECT_FALSE(hb.ok);
  EXPECT_EQ(hb.failuresInARow, 1);
  EXPECT_EQ(hb.since, t0.Add(5s));
  EXPECT_EQ(hb.error, "503 Service Unavailable");
  EXPECT_EQ(hb.agentHostSince, t0) << "unchanged";
  hb = beat("unreachable", false);
  EXPECT_EQ(hb.failuresInARow, 2);
  EXPECT_EQ(hb.since, t0.Add(5s)) << "the same run of failures";
  EXPECT_EQ(hb.agentHost, "unreachable");
  EXPECT_EQ(hb.agentHostSince, t0.Add(10s));
  hb = beat("reachable", true);
  EXPECT_TRUE(hb.ok);
  EXPECT_EQ(hb.failuresInARow, 0);
  EXPECT_EQ(hb.since, t0.Add(15s));
  EXPECT_EQ(hb.error, "");
  EXPECT_EQ(hb.sentAt, t0.Add(15s));
}

TEST_F(StatusFile, AFailedWriteIsLoggedOncePerError) {
  WriteTestFile(dir_.Path("blocker"), "a file where the directory should be");
  w_.settings.statePath = dir_.Path("blocker/worker.json");
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (int pass = 0; pass < 3; ++pass) {
    Later(31s);
    writeStatusFile(w_);
  }
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("status file: mkdir " + dir_.Path("blocker") + ": Not a directory")) << lines[0];
}

}  // namespace
}  // namespace velmora::daemon
