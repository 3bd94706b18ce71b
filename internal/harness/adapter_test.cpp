/*
 * Checks how an agent's transcript is found and turned into a fraction of its window. The first
 * tests give Occupancy an explicit session file and a stub reader, so mainly the arithmetic and
 * the error texts are at stake. The later ones build Claude and Codex directory trees in temporary
 * directories, point HOME and CODEX_HOME at them, and run the real resolvers and usage readers.
 * The last two cover TranscriptMemory: when it reuses a path it found, and how often it reads
 * rollouts. Those environment variables are process-wide, so tests that set them must not run
 * concurrently in one process.
 */
#include "internal/harness/adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/harness/transcript.h"
#include "internal/platform/text.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {
namespace {

using velmora::testing::ReadTestFile;
using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

// Built from the path the compiler was given for this source, so the fixtures must still lie
// beside it when the tests run.
const std::string kTranscripts = DirName(__FILE__) + "/testdata/transcripts";

// Sets an environment variable for one scope and puts the earlier state back on destruction. An
// empty old_ means the variable did not exist, which is kept apart from one set to an empty
// string.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OccupancyTest, Cases) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::string harness;
    int64_t window;
    std::string session_file;
    bool has_reader;
    Result<Usage> usage;
    double want;
    std::string want_error;  // empty: success
  };
  // The first three usage numbers make up the prompt and the fourth is left out: 100 + 100 + 50 =
  // 250 of 1000 gives 0.25, despite the 7000. A prompt of 1500 in a window of 1000 is capped at 1.
  // The rows with an empty session file reach the resolver, whose error gains the "resolve session
  // file" prefix.
  const std::vector<Case> cases = {
      {"window zero", "claude", 0, "/t", true, Usage{5000, 0, 0, 0}, 0, ""},
      {"window negative", "claude", -1, "/t", true, Usage{5000, 0, 0, 0}, 0, ""},
      {"a quarter", "claude", 1000, "/t", true, Usage{100, 100, 50, 7000}, 0.25, ""},
      {"prompt one and a half times the window", "codex", 1000, "/t", true, Usage{1000, 500, 0, 0}, 1, ""},
      {"output never counts", "claude", 1000, "/t", true, Usage{0, 0, 0, 5000}, 0, ""},
      {"no reader, even with a transcript", "claude", 1000, "/t", false, Usage{}, 0,
       "adapter: usage reader required"},
      {"reader fails", "claude", 1000, "/srv/t.jsonl", true, std::unexpected(boom), 0,
       "adapter: read usage from /srv/t.jsonl: boom"},
      {"opencode has no resolver", "opencode", 1000, "", true, Usage{}, 0,
       "adapter: resolve session file: adapter: harness \"opencode\" has no session-file resolver; verify "
       "against a live session first (AUDIT.md Phase 1)"},
      {"other harness quoted", "x\ty", 1000, "", true, Usage{}, 0,
       "adapter: resolve session file: adapter: harness \"x\\ty\" has no session-file resolver; verify "
       "against a live session first (AUDIT.md Phase 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> read;
    CLIAdapter a;
    a.Harness = c.harness;
    a.Window = c.window;
    if (c.has_reader) {
      // Records each path it is asked for; the captured references stay valid because the adapter
      // is used only within this iteration.
      a.Usage = [&](const std::string& path) {
        read.push_back(path);
        return c.usage;
      };
    }
    Session s;
    s.SessionFile = c.session_file;
    Result<double> got = Occupancy(Context::Background(), a, s);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_DOUBLE_EQ(*got, c.want);
      // One read of exactly the given path, which also shows that the reader is called even when
      // the window is 0 or negative.
      EXPECT_EQ(read, std::vector<std::string>{c.session_file});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

// Matching text would not show that the cause survives wrapping; IsError must still find the
// sentinel beneath the "read usage from" prefix.
TEST(OccupancyTest, ReaderErrorStaysReachable) {
  const Error cause = Error::Sentinel("disk gone");
  CLIAdapter a;
  a.Harness = "claude";
  a.Window = 100;
  a.Usage = [&](const std::string&) -> Result<Usage> { return std::unexpected(cause); };
  Session s;
  s.SessionFile = "/t";
  Result<double> got = Occupancy(Context::Background(), a, s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), cause));
}

TEST(OccupancyTest, ResolvesTheTranscriptOfEachHarness) {
  TempDir home;
  TempDir codex;
  // Declared after the directories, so the variables are restored before the TempDir objects are
  // destroyed.
  ScopedEnv home_env("HOME", home.path());
  ScopedEnv codex_env("CODEX_HOME", codex.path());
  // Claude's directory name is the worktree path with its slashes turned into dashes: /srv/work/T1
  // becomes -srv-work-T1.
  const std::string claude_file = home.Path(".claude/projects/-srv-work-T1/s.jsonl");
  WriteTestFile(claude_file, ReadTestFile(kTranscripts + "/claude/session.jsonl"));
  // The fixture rollout was written in /srv/work/T2; a second agent, in
  // T7, started later and its rollout sorts last.
  const std::string rollout = codex.Path("sessions/2026/12/01/rollout-x.jsonl");
  const std::string text =
      ReadTestFile(kTranscripts + "/codex/rollout-2026-12-01T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  WriteTestFile(rollout, text);
  std::string other = text;
  // 12 is the length of "/srv/work/T2". Only the first occurrence changes, so it has to be the
  // working directory that the resolver compares.
  other.replace(other.find("/srv/work/T2"), 12, "/srv/work/T7");
  // A last event with a very different count makes a mix-up visible: taking this rollout would
  // give 250000 / 258400, about 0.97, instead of 61000 / 258400, about 0.24.
  other += R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":250000}}}})"
           "\n";
  WriteTestFile(codex.Path("sessions/2026/12/02/rollout-y.jsonl"), other);

  Session s;
  s.Worktree = "/srv/work/T1";
  CLIAdapter claude{nullptr, "claude", 200000, ClaudeUsage, nullptr, ""};
  EXPECT_EQ(*resolveSessionFile(Context::Background(), claude, s), claude_file);
  Result<double> got = Occupancy(Context::Background(), claude, s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_DOUBLE_EQ(*got, 141206.0 / 200000);

  CLIAdapter codex_adapter{nullptr, "codex", 258400, CodexUsage, nullptr, ""};
  s.Worktree = "/srv/work/T2";
  EXPECT_EQ(*resolveSessionFile(Context::Background(), codex_adapter, s), rollout);
  got = Occupancy(Context::Background(), codex_adapter, s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_DOUBLE_EQ(*got, 61000.0 / 258400);

  // An agent without a rollout yet is not measured on another's.
  s.Worktree = "/srv/work/T1";
  got = Occupancy(Context::Background(), codex_adapter, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "adapter: resolve session file: codex: no rollout for worktree /srv/work/T1");

  // The reverse case: T2 has a Codex rollout but no Claude directory, so the Claude adapter must
  // fail rather than use T1's transcript.
  s.Worktree = "/srv/work/T2";
  got = Occupancy(Context::Background(), claude, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "adapter: resolve session file: claude: no session transcripts found in " +
                                    home.Path(".claude/projects/-srv-work-T2"));
}

// The watch asks on every pass: a transcript found is kept for its pane, so
// that a newer one is taken only after the memory's period, at once for a
// new pane, and after Forget.
TEST(TranscriptMemoryTest, KeepsWhatItFoundForThePaneUntilItIsOld) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path());
  const std::string first = home.Path(".claude/projects/-srv-work-T1/a.jsonl");
  const std::string second = home.Path(".claude/projects/-srv-work-T1/b.jsonl");
  WriteTestFile(first, "{}\n");
  CLIAdapter claude{nullptr, "claude", 200000, ClaudeUsage, nullptr, ""};
  Session s;
  s.Worktree = "/srv/work/T1";
  s.PaneID = "%1";
  const Context ctx = Context::Background();

  // An hour is far longer than the test runs, so no entry grows old here and only the pane or
  // Forget can cause a new search.
  TranscriptMemory memory(std::chrono::hours(1));
  EXPECT_EQ(*memory.Find(ctx, claude, "T1", s), first);
  WriteTestFile(second, "{}\n");
  // A null time argument sets the file's times to now, marking b.jsonl as the recently written
  // one.
  ASSERT_TRUE(::utimes(second.c_str(), nullptr) == 0);
  EXPECT_EQ(*memory.Find(ctx, claude, "T1", s), first) << "remembered";
  Session moved = s;
  moved.PaneID = "%2";
  EXPECT_EQ(*memory.Find(ctx, claude, "T1", moved), second) << "another pane searches again";
  memory.Forget("T1");
  EXPECT_EQ(*memory.Find(ctx, claude, "T1", s), second);
  // A SessionFile in the session wins over the remembered path, and it is returned although no
  // such file was created.
  Session named = s;
  named.SessionFile = "/given.jsonl";
  EXPECT_EQ(*memory.Find(ctx, claude, "T1", named), "/given.jsonl");

  // With a period of zero the entry is still stored, though never fresh enough to reuse: Prune,
  // whose predicate keeps nothing here, hands back its path and leaves the memory empty.
  TranscriptMemory always(Duration::zero());
  EXPECT_EQ(*always.Find(ctx, claude, "T1", s), second);
  EXPECT_EQ(always.Prune([](const std::string&) { return false; }), std::vector<std::string>{second});
  EXPECT_EQ(always.size(), 0u);

  s.Worktree = "/srv/work/T2";
  auto missing = SessionTranscript(ctx, claude, s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "adapter: resolve session file: claude: no session transcripts found in " +
                                        home.Path(".claude/projects/-srv-work-T2"));
}

// While a Codex session's rollout does not exist yet, each search reads
// only the rollouts that are new since the last.
TEST(TranscriptMemoryTest, CodexSearchesDoNotReadARolloutTwice) {
  TempDir codex;
  ScopedEnv codex_env("CODEX_HOME", codex.path());
  // One session_meta line is enough, since a search needs only the working directory; it names T2,
  // so searches for T1 keep failing.
  const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/srv/work/T2\"}}\n";
  WriteTestFile(codex.Path("sessions/2026/12/01/rollout-a.jsonl"), meta);
  CLIAdapter adapter{nullptr, "codex", 200000, CodexUsage, nullptr, ""};
  Session s;
  s.Worktree = "/srv/work/T1";
  s.PaneID = "%1";
  TranscriptMemory memory;
  // Three failed searches cost one read in total, because the rollout already seen is not opened
  // again.
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(memory.Find(Context::Background(), adapter, "T1", s));
  EXPECT_EQ(memory.rollouts().reads(), 1u);
  WriteTestFile(codex.Path("sessions/2026/12/02/rollout-b.jsonl"), meta);
  EXPECT_FALSE(memory.Find(Context::Background(), adapter, "T1", s));
  // The count rises by one, not two: the earlier failures did not stop a new search, and only
  // rollout-b was read.
  EXPECT_EQ(memory.rollouts().reads(), 2u);
}

}  // namespace
}  // namespace velmora::harness
