#include "internal/continuity/task_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "internal/domain/hash.h"
#include "internal/platform/files.h"
#include "testing/support/temp_dir.h"

namespace velmora::continuity {
namespace {

// Spelled out byte by byte so that a slip in the source text of the renderer
// (the section sign, the em dash, the line break) cannot hide here.
const std::string kCompletion =
    "\n## Completion\n\nRun the configured quality gate. When the task is ready for the worker "
    "to verify and deliver, create `.velmora/done`. Do not write a prose completion report.\n\n"
    "This file is immutable for the lifetime of the task (\xc2\xa7"
    "6.2) \xe2\x80\x94 its hash is\ncarried in every handoff and re-verified on every pickup. "
    "Do not edit it.\n";

domain::Task MinimalTask() {
  domain::Task t;
  t.ID = "t-2";
  t.Project = "p";
  t.Source = "s";
  t.ExternalID = "e";
  t.InherentPriority = 5;
  return t;
}

TEST(RenderTaskFile, MinimalTask) {
  EXPECT_EQ(RenderTaskFile(MinimalTask()),
            "# Task t-2\n\n- Project: p\n- Source: s/e\n- Priority: 5\n" + kCompletion);
}

TEST(RenderTaskFile, FullTask) {
  domain::Task t;
  t.ID = "t-1";
  t.Title = "Fix the <parser> & \"quotes\"";
  t.Project = "velmora";
  t.Source = "github";
  t.ExternalID = "acme/repo#12";
  t.InherentPriority = -3;
  t.Capability = {"go", "sql"};
  auto due = Time::ParseRFC3339("2026-12-20T04:54:25.987+01:00");
  ASSERT_TRUE(due) << due.error().Text();
  t.Due = *due;
  t.Parent = "t-0";
  t.Description = "\n  Read the logs.\n\n";
  t.Acceptance = {"a", ""};
  t.QualityGate = "make test";
  // None of these may reach the file.
  t.State = "leased";
  t.HandoffRef = "ref-1";
  t.Version = 9;
  t.Blocker = "blocked";

  EXPECT_EQ(RenderTaskFile(t),
            "# Task t-1\n\n"
            "Fix the <parser> & \"quotes\"\n\n"
            "- Project: velmora\n"
            "- Source: github/acme/repo#12\n"
            "- Priority: -3\n"
            "- Capability: go, sql\n"
            "- Due: 2026-12-20T03:54:25Z\n"
            "- Parent: t-0\n"
            "\n## Instructions\n\n\n  Read the logs.\n\n\n"
            "\n## Acceptance criteria\n\n- a\n- \n"
            "\n## Quality gate\n\nmake test\n" +
                kCompletion);
}

TEST(RenderTaskFile, OptionalSections) {
  struct Case {
    const char* name;
    void (*edit)(domain::Task&);
    std::string body;  // what follows "# Task x\n\n"
  };
  static const Case kCases[] = {
      {"empty record gives a lone slash", [](domain::Task&) {},
       "- Project: \n- Source: /\n- Priority: 0\n"},
      {"blank description has no section", [](domain::Task& t) { t.Description = " \n\t\n "; },
       "- Project: \n- Source: /\n- Priority: 0\n"},
      {"single capability", [](domain::Task& t) { t.Capability = {"rust"}; },
       "- Project: \n- Source: /\n- Priority: 0\n- Capability: rust\n"},
      {"one criterion", [](domain::Task& t) { t.Acceptance = {"tests pass"}; },
       "- Project: \n- Source: /\n- Priority: 0\n\n## Acceptance criteria\n\n- tests pass\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    domain::Task t;
    t.ID = "x";
    c.edit(t);
    EXPECT_EQ(RenderTaskFile(t), "# Task x\n\n" + c.body + kCompletion);
  }
}

TEST(TaskFileHash, DependsOnlyOnRenderedFields) {
  domain::Task t = MinimalTask();
  const std::string base = TaskFileHash(t);
  EXPECT_EQ(base, domain::Hash(RenderTaskFile(t)));
  EXPECT_EQ(base, TaskFileHash(MinimalTask()));

  domain::Task state = t;
  state.State = "leased";
  state.Version = 4;
  state.Lease = domain::Lease{"h-1", Time::FromUnix(1700000000, 0)};
  EXPECT_EQ(TaskFileHash(state), base);

  domain::Task title = t;
  title.Title = "new title";
  EXPECT_NE(TaskFileHash(title), base);
}

TEST(VerifyTaskFile, ComparesExactHash) {
  testing::TempDir dir;
  const std::string content = RenderTaskFile(MinimalTask());
  testing::WriteTestFile(dir.Path("TASK.md"), content);
  const std::string hash = domain::Hash(content);
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  EXPECT_TRUE(VerifyTaskFile(dir.path(), hash));

  struct Case {
    const char* name;
    std::string expected;
    const char* want;
  };
  const Case kCases[] = {
      {"empty hash", "", "TASK.md hash required"},
      {"upper-case hash", upper, "TASK.md changed"},
      {"other content", domain::Hash(content + " "), "TASK.md changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyTaskFile(dir.path(), c.expected);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(VerifyTaskFile, MissingFileIsTheReadError) {
  testing::TempDir dir;
  auto st = VerifyTaskFile(dir.path(), std::string(64, 'a'));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(dir.Path("TASK.md")), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("No such file or directory"), std::string::npos) << st.error().Text();
}

// A link to the right content elsewhere is not the worktree's TASK.md.
TEST(VerifyTaskFile, ALinkInItsPlaceIsRefused) {
  testing::TempDir dir;
  const std::string content = RenderTaskFile(MinimalTask());
  testing::WriteTestFile(dir.Path("outside/TASK.md"), content);
  ASSERT_TRUE(MkdirAll(dir.Path("wt")));
  ASSERT_EQ(::symlink(dir.Path("outside/TASK.md").c_str(), dir.Path("wt/TASK.md").c_str()), 0);
  auto st = VerifyTaskFile(dir.Path("wt"), domain::Hash(content));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read " + dir.Path("wt/TASK.md") + ": not a regular file (symbolic link)");
}

// Whatever the agent left in TASK.md's place, the task's own bytes come back
// as a regular file of their own, and nothing outside the worktree is
// written or read.
TEST(RestoreTaskFile, PutsBackTheRenderingOverWhateverStandsThere) {
  const domain::Task task = MinimalTask();
  const std::string content = RenderTaskFile(task);
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> arrange;
    bool restored;
  };
  const Case kCases[] = {
      {"untouched", [&](const testing::TempDir& d) { testing::WriteTestFile(d.Path("wt/TASK.md"), content); }, false},
      {"edited", [&](const testing::TempDir& d) { testing::WriteTestFile(d.Path("wt/TASK.md"), content + "mine\n"); },
       true},
      {"same length, other bytes",
       [&](const testing::TempDir& d) { testing::WriteTestFile(d.Path("wt/TASK.md"), std::string(content.size(), 'x')); },
       true},
      {"deleted", [](const testing::TempDir& d) { testing::WriteTestFile(d.Path("wt/other"), ""); }, true},
      {"a link to a file outside",
       [](const testing::TempDir& d) { ASSERT_EQ(::symlink(d.Path("outside").c_str(), d.Path("wt/TASK.md").c_str()), 0); },
       true},
      {"a hard link to a file outside",
       [](const testing::TempDir& d) { ASSERT_EQ(::link(d.Path("outside").c_str(), d.Path("wt/TASK.md").c_str()), 0); },
       true},
      {"a FIFO", [](const testing::TempDir& d) { ASSERT_EQ(::mkfifo(d.Path("wt/TASK.md").c_str(), 0644), 0); }, true},
      {"a directory",
       [](const testing::TempDir& d) { testing::WriteTestFile(d.Path("wt/TASK.md/inside"), "x"); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::WriteTestFile(dir.Path("outside"), "not the agent's\n");
    testing::WriteTestFile(dir.Path("wt/.keep"), "");
    c.arrange(dir);
    auto restored = RestoreTaskFile(dir.Path("wt"), task, domain::Hash(content));
    ASSERT_TRUE(restored) << restored.error().Text();
    EXPECT_EQ(*restored, c.restored);
    auto info = LstatFile(dir.Path("wt/TASK.md"));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_regular);
    EXPECT_EQ(testing::ReadTestFile(dir.Path("wt/TASK.md")), content);
    EXPECT_EQ(testing::ReadTestFile(dir.Path("outside")), "not the agent's\n");
    EXPECT_TRUE(VerifyTaskFile(dir.Path("wt"), domain::Hash(content)));
  }
}

TEST(RestoreTaskFile, RefusesAHashTheTaskDoesNotRenderTo) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.Path("TASK.md"), "mine\n");
  domain::Task changed = MinimalTask();
  const std::string hash = TaskFileHash(changed);
  changed.Title = "renamed since";
  struct Case {
    const char* name;
    std::string expected;
    std::string want;
  };
  const Case kCases[] = {
      {"no hash", "", "TASK.md hash required"},
      {"the task changed", hash, "task t-2 no longer renders the TASK.md of hash " + hash},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto restored = RestoreTaskFile(dir.path(), changed, c.expected);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Text(), c.want);
    EXPECT_EQ(testing::ReadTestFile(dir.Path("TASK.md")), "mine\n") << "left as it was";
  }
}

}  // namespace
}  // namespace velmora::continuity
