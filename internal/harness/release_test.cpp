/*
 * Exercises the release of an agent's session against a real git repository with a worktree and
 * remote, a double of the agent host on a socket and an in-memory document store. The fixture's
 * Reset builds all of these, and table tests call it again before each case, so no case sees
 * another's files, branches or stored documents. A typical case writes a report, calls Release
 * through a runner that can fail or interrupt git, then checks the outcome in git, the store and
 * the host. The later tests call the helpers behind Release directly: listing and hashing dirty
 * files, forming the handoff ID and reason, setting a report aside and prompting the agent.
 */
#include "internal/harness/release.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/continuity/handoff.h"
#include "internal/harness/handoff_report.h"
#include "internal/platform/files.h"
#include "internal/platform/sha256.h"
#include "internal/platform/text.h"
#include "internal/tolvar/agent.h"
#include "internal/tolvar/methods.h"
#include "internal/tolvar/tolvar.h"
#include "testing/doubles/tolvar/host_test_fixture.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/fifo.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {
namespace {

using std::chrono::milliseconds;
using velmora::testing::GitRepo;
using velmora::testing::TempDir;
using velmora::testing::TolvarDouble;
using velmora::testing::WriterlessFifo;
using velmora::testing::WriteTestFile;

constexpr const char* kAgent = "cl-t-1";
// Has to end in kAgent, because the branch is named after the handoff ID, and "cl-t-1" folds to
// itself. When the name is taken, a number is appended, as in "velmora-scratch/cl-t-1-2".
constexpr const char* kScratch = "velmora-scratch/cl-t-1";
// Reset pastes this into a JSON string without escaping it, so it must hold no quote or backslash,
// or the transcript line would no longer parse.
constexpr const char* kCommand = "ctest --test-dir build -R parser";

// The arrow is U+2192, the dash U+2014.
const std::string kReport =
    "NEXT: add a retry loop to the uploader\n"
    "WHY: uploads fail on the first network timeout\n"
    "REMAINING:\n"
    "- wire the retry count into the config\n"
    "DEAD ENDS: tried raising the client timeout \xE2\x86\x92 failed because the server closes idle sockets\n"
    "OPEN Q: NONE\n"
    "LEARNED: NONE\n";
// The document's action is the NEXT and WHY answers of kReport joined by a dash with a space on
// each side. Change it together with those two lines.
const std::string kAction = "add a retry loop to the uploader \xE2\x80\x94 uploads fail on the first network timeout";

// Short limits for the prompt tests. Fields not set here keep their defaults, and the 60000 ms
// wait sent to the host is not shortened by these values.
tolvar::PromptTimings Fast() {
  tolvar::PromptTimings t;
  t.retry_window = milliseconds(200);
  t.retry_delay = milliseconds(20);
  t.wait_margin = milliseconds(300);
  return t;
}

// Git ends its output with a newline, which would make a comparison with a bare branch name or
// commit fail.
std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, since that matches at every
// position.
std::string ReplaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's closing NUL, hence N - 1. Bytes("a\0b") has N = 4 and gives three
  // bytes, where a conversion from a plain pointer would stop after "a".
  return std::string(s, N - 1);
}

// The artifact store: documents by reference; fails every store when told.
class MemoryCAS final : public continuity::CAS {
 public:
  Result<std::string> Artifact(const std::string& ref) override {
    auto it = docs.find(ref);
    // An unknown reference is an error rather than an empty document, so a wrong reference can't
    // pass for a stored one.
    if (it == docs.end()) return Fail("no artifact " + ref);
    return it->second;
  }
  Result<std::string> PutArtifact(std::string_view bytes) override {
    // Checked before anything is kept: a refused store leaves docs as it was, which the failure
    // table relies on when it counts documents.
    if (!fail.empty()) return Fail(fail);
    // The reference is derived from the content, so storing the same bytes twice gives one entry
    // and the same reference.
    std::string ref = "sha256:" + Sha256Hex(bytes);
    docs[ref] = std::string(bytes);
    return ref;
  }
  std::map<std::string, std::string> docs;
  std::string fail;
};

// Runs every command for real and records its git arguments ("diff
// --name-only -z"), except the fail_nth one beginning with fail_prefix,
// which fails with "injected failure" without running. `after` runs once,
// when the first command beginning with after_prefix has finished.
class FaultRunner final : public Runner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd, ProcessResult* failed) const override {
    std::string args;
    // The first three arguments are skipped so that the recorded text begins with the git
    // subcommand. CannedRunner below finds the subcommand at the same place, argv[3].
    for (size_t i = 3; i < cmd.argv.size(); ++i) args += (args.empty() ? "" : " ") + cmd.argv[i];
    // Recorded before the failure check, so Ran also reports a command whose failure was injected.
    ran.push_back(args);
    // The count goes up just for commands that match the prefix, because && stops before it
    // otherwise. With "rev-parse HEAD" and fail_nth = 2 the first such command runs, the second
    // fails and a third would run again.
    if (!fail_prefix.empty() && args.starts_with(fail_prefix) && ++seen_ == fail_nth) {
      return Fail("injected failure");
    }
    auto r = DefaultRunner().Run(ctx, cmd, failed);
    // The callback is taken out of `after` before it is called, so later commands with the same
    // prefix find it empty.
    if (after && args.starts_with(after_prefix)) std::exchange(after, nullptr)();
    return r;
  }
  bool Ran(std::string_view prefix) const {
    for (const auto& args : ran) {
      if (args.starts_with(prefix)) return true;
    }
    return false;
  }

  // An empty prefix turns the injected failure off.
  std::string fail_prefix;
  int fail_nth = 1;
  std::string after_prefix;
  // Mutable, like the record and the counter, because Run is const and still has to change them.
  mutable std::function<void()> after;
  mutable std::vector<std::string> ran;

 private:
  mutable int seen_ = 0;
};

// Rewrites victim as soon as trigger is opened, as an agent still at work
// would while Release hashes the dirty files. The watch is set before the
// thread starts; it gives up after 5 s.
std::jthread RewriteWhenOpened(const std::string& trigger, const std::string& victim) {
  // Held through a shared pointer that the thread's lambda copies, so the inotify descriptor
  // outlives this function and lasts as long as the thread needs it.
  auto watch = std::make_shared<FileHandle>(::inotify_init1(IN_CLOEXEC));
  EXPECT_TRUE(*watch && ::inotify_add_watch(watch->get(), trigger.c_str(), IN_OPEN) >= 0);
  return std::jthread([watch, victim] {
    pollfd p{watch->get(), POLLIN, 0};
    // A result of 1 means the trigger was opened. On a timeout poll returns 0 and the victim is
    // left alone, so the test then fails on its expected error instead of hanging.
    if (::poll(&p, 1, 5000) == 1) (void)WriteFile(victim, "rewritten while the release ran\n");
  });
}

// A file of `size` zero bytes that takes no room on disk.
void SparseFile(const std::string& path, off_t size) {
  // The file has to exist before truncate can extend it. A failed assertion returns from this
  // helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  WriteTestFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// A task worktree on velmora/t-1 (TASK.md and src/a.txt committed, nothing
// pushed) with the Claude agent kAgent started in its pane, a transcript
// whose last command is kCommand, and an adapter that stores in cas_ and
// pushes to origin. Reset() builds a fresh one for each table case.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Tears the old setup down before building the new one, users before what they use: the writer
  // thread, the client, the host, the repository and last the directory that holds them. It uses
  // fatal assertions, so callers in a loop must check for a fatal failure before going on.
  void Reset() {
    // Assigning an empty thread joins the previous one, so it can't write into a directory that is
    // being replaced.
    writer_ = {};
    client_.reset();
    host_.reset();
    git_.reset();
    dir_ = std::make_unique<TempDir>();
    git_ = std::make_unique<GitRepo>(dir_->Path("git"));
    wt_ = dir_->Path("worktrees/t-1");
    git_->Git(git_->base(), {"worktree", "add", "--quiet", "-b", "velmora/t-1", wt_, "HEAD"});
    // Kept as the expected parent of the snapshot commit. It is not pushed, so the remote lacks it
    // until a release publishes it.
    task_commit_ = git_->Commit(wt_, {{"TASK.md", "# Task t-1\n"}, {"src/a.txt", "a\n"}}, "velmora: TASK.md");

    auto host = TolvarDouble::Start(dir_->Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_ = std::make_unique<tolvar::Client>(host_->address());
    // Bounds each call, so a host double that does not answer fails the test instead of stalling
    // it.
    client_->Timeout = std::chrono::seconds(2);
    auto opened = tolvar::Worktree(ctx_, *client_, git_->base(), wt_);
    ASSERT_TRUE(opened) << opened.error().Text();
    pane_ = client_->RootPane(wt_);
    const json::Value start = {{"pane_id", pane_}, {"kind", "claude"}, {"name", kAgent}, {"args", json::Value::array()}};
    ASSERT_TRUE(client_->Call(ctx_, tolvar::kAgentStart, &start));
    // Forgets the calls made while setting up, so that what the host has recorded afterwards comes
    // from the test itself.
    host_->ClearRequests();

    // The harness keeps its transcript outside the worktree.
    const std::string transcript = dir_->Path("transcript.jsonl");
    // Two JSON lines: a Bash call with id t1, and a result that refers to t1. The command in the
    // first is what the document must carry.
    WriteTestFile(transcript,
                  std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1",)") +
                      R"("name":"Bash","input":{"command":")" + kCommand + "\"}}]}}\n" +
                      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})" + "\n");

    // Starts from an empty session, so HandoffReason is unset and documents say "threshold" unless
    // a test sets a reason.
    session_ = Session{};
    session_.PaneID = pane_;
    session_.Worktree = wt_;
    session_.Harness = "claude";
    session_.AgentName = kAgent;
    session_.SessionFile = transcript;
    // The store is a plain member that Reset does not rebuild, so documents and the failure text
    // of the previous case must be cleared by hand.
    cas_.docs.clear();
    cas_.fail.clear();
    adapter_ = CLIAdapter{};
    adapter_.Client = client_.get();
    adapter_.Harness = "claude";
    adapter_.CAS = &cas_;
    adapter_.Remote = "origin";
    // A new runner drops the previous case's injected failure, callback, counter and record of
    // commands.
    runner_ = std::make_unique<FaultRunner>();
  }

  std::string ReportPath() const { return wt_ + "/.velmora-handoff-report.md"; }
  void WriteReport(const std::string& text = kReport) { WriteTestFile(ReportPath(), text); }
  // Uncommitted work: a changed tracked file and a new one.
  void MakeWork() {
    // The two changes reach Release by different routes: git's diff lists the tracked file, and
    // ls-files lists the untracked one. A snapshot that missed either would show in Status().
    WriteTestFile(wt_ + "/src/a.txt", "a, changed\n");
    WriteTestFile(wt_ + "/src/new.txt", "new work\n");
  }

  std::string Branch() const { return Trimmed(git_->Git(wt_, {"branch", "--show-current"})); }
  std::string Status() const { return git_->Git(wt_, {"status", "--porcelain"}); }
  bool LocalScratch() const {
    // for-each-ref prints nothing for a missing ref. Its pattern matches whole path components, so
    // a branch such as "velmora-scratch/cl-t-1-2" does not count here.
    return !git_->Git(wt_, {"for-each-ref", std::string("refs/heads/") + kScratch}).empty();
  }
  // The commit of the remote's scratch branch; "" when it has none.
  std::string RemoteScratch() const {
    // ls-remote prints the 40 hex digits of the commit, a tab and the ref name. With no such ref
    // the output is empty, and substr(0, 40) of an empty string is empty too.
    return git_->Git(wt_, {"ls-remote", git_->remote(), std::string("refs/heads/") + kScratch}).substr(0, 40);
  }
  // A missing or undecodable document fails the test without ending it, and the caller still gets
  // a Handoff to compare, which then shows up as a mismatch.
  continuity::Handoff Stored(const std::string& ref) {
    continuity::Handoff h;
    auto it = cas_.docs.find(ref);
    EXPECT_NE(it, cas_.docs.end()) << ref;
    if (it == cas_.docs.end()) return h;
    auto st = continuity::Decode(it->second, &h);
    EXPECT_TRUE(st) << st.error().Text();
    return h;
  }
  Result<std::string> DoRelease() { return Release(ctx_, adapter_, session_, *runner_); }

  // The document that kReport gives, with the anchor filled in by the test.
  static continuity::Handoff WantDocument(const continuity::Anchor& anchor, const std::string& reason) {
    // Fields not set here stay empty, which is what the NONE answers for OPEN Q and LEARNED must
    // give.
    continuity::Handoff h;
    h.Meta = {kAgent, "", reason, 0};
    h.Anchor = anchor;
    h.Remaining = {"wire the retry count into the config"};
    h.Action = kAction;
    h.Command = kCommand;
    // One DEAD ENDS line is split in two: the text between "tried" and the arrow, and the text
    // after "failed because".
    h.DeadEnds = {{"raising the client timeout", "the server closes idle sockets"}};
    return h;
  }

  Context ctx_ = Context::Background();
  // Declared before the members that keep files under it, so it is destroyed after them.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<GitRepo> git_;
  std::unique_ptr<TolvarDouble> host_;
  std::unique_ptr<tolvar::Client> client_;
  std::string wt_, task_commit_, pane_;
  Session session_;
  MemoryCAS cas_;
  CLIAdapter adapter_;
  std::unique_ptr<FaultRunner> runner_;
  std::unique_ptr<WriterlessFifo> fifo_;
  std::jthread writer_;  // last: joined before the directory goes away
};

// The four flags act as checkpoints showing how far Release got. The report is removed after the
// dirty files have been hashed and checked again, and before the scratch commit. So a failure up
// to the removal keeps the report and leaves no other trace, while later ones lose it but may
// leave the commit, the pushed branch and finally the stored document.
TEST_F(ReleaseTest, FailuresKeepTheReportUntilItIsRemovedAndWhatWasDoneAfter) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // "{wt}" stands for the worktree
    bool report_stays;
    bool scratch_commit;  // the local scratch branch exists
    bool pushed;          // the remote has the scratch branch
    bool stored;          // a document is in the store
  };
  // Holds a placeholder because the table is built once, while each Reset creates a worktree at a
  // new path. The real path is put in when the error is compared.
  const std::string report = "{wt}/.velmora-handoff-report.md";
  const Case kCases[] = {
      {"no artifact store",
       [this] {
         WriteReport();
         adapter_.CAS = nullptr;
       },
       "adapter: CAS store required to upload handoff", true, false, false, false},
      {"no agent host client",
       [this] {
         WriteReport();
         adapter_.Client = nullptr;
       },
       "adapter: agent host client required", true, false, false, false},
      {"report missing", [] {},
       "adapter: semantic handoff report not written yet (" + report + "): open " + report +
           ": No such file or directory",
       false, false, false, false},
      {"report blank", [this] { WriteReport(" \n\t\r\n  "); }, "adapter: semantic handoff report is empty", true,
       false, false, false},
      // What a repository may commit in the report's place is never read
      // through, waited on or taken whole.
      {"report is a FIFO without a writer", [this] { fifo_ = std::make_unique<WriterlessFifo>(ReportPath()); },
       "adapter: semantic handoff report unreadable: read " + report + ": not a regular file (fifo)", true, false,
       false, false},
      {"report links to a valid report outside the worktree",
       [this] {
         // The target is a valid report, so the link itself is the one thing that can make this
         // case fail.
         WriteTestFile(dir_->Path("outside.md"), kReport);
         ASSERT_EQ(::symlink(dir_->Path("outside.md").c_str(), ReportPath().c_str()), 0);
       },
       "adapter: semantic handoff report unreadable: read " + report + ": not a regular file (symbolic link)", true,
       false, false, false},
      {"report longer than a report can be",
       [this] { WriteReport(kReport + std::string(kMaxHandoffReportBytes, ' ')); },
       "adapter: semantic handoff report unreadable: read " + report + ": longer than 1048576 bytes", true, false,
       false, false},
      {"report does not parse", [this] { WriteReport("# Handoff\n" + kReport); },
       "adapter: invalid handoff answer: unexpected line \"# Handoff\"", true, false, false, false},
      {"report breaks a document rule",
       [this] { WriteReport("NEXT: finish the handoff writer\nWHY: w\nREMAINING: NONE\nDEAD ENDS: NONE\nOPEN Q: NONE\nLEARNED: NONE\n"); },
       "adapter: invalid handoff answer: invalid handoff action: must name concrete next work, not a handoff", true,
       false, false, false},
      {"HEAD unreadable",
       [this] {
         WriteReport();
         // fail_nth is 1 by default, so this hits the reading of HEAD before any commit is made.
         // The case "scratch HEAD unreadable" sets it to 2 to reach the reading after the commit.
         runner_->fail_prefix = "rev-parse HEAD";
       },
       "adapter: read worktree HEAD: injected failure", true, false, false, false},
      {"branch unreadable",
       [this] {
         WriteReport();
         runner_->fail_prefix = "branch --show-current";
       },
       "adapter: read worktree branch: injected failure", true, false, false, false},
      {"git diff fails",
       [this] {
         WriteReport();
         runner_->fail_prefix = "diff --name-only -z";
       },
       "injected failure", true, false, false, false},
      {"git ls-files fails",
       [this] {
         WriteReport();
         runner_->fail_prefix = "ls-files --others";
       },
       "injected failure", true, false, false, false},
      {"tracked file deleted",
       [this] {
         WriteReport();
         // Git still lists a deleted file as changed, but there is nothing to hash, and the
         // release stops rather than leave the path out.
         ASSERT_TRUE(RemoveFile(wt_ + "/src/a.txt"));
       },
       "adapter: hash dirty file src/a.txt", true, false, false, false},
      {"dirty file changed after hashing",
       [this] {
         // src/z.bin is hashed after src/a.txt; opening it rewrites
         // src/a.txt while it is read, before the re-check.
         WriteReport();
         MakeWork();
         const std::string trigger = wt_ + "/src/z.bin";
         // 256 MiB takes long enough to hash for the other thread to rewrite src/a.txt meanwhile,
         // and being sparse it costs almost no disk.
         ASSERT_NO_FATAL_FAILURE(SparseFile(trigger, off_t(256) << 20));
         // Has to come after the file is created: a watch needs an existing path, and creating the
         // file opens it, which would set off the rewrite too early.
         writer_ = RewriteWhenOpened(trigger, wt_ + "/src/a.txt");
       },
       "adapter: handoff dirty file changed since it was written: src/a.txt", true, false, false, false},
      {"report cannot be removed",
       [this] {
         // Ignored, so the report is no dirty file; a directory takes its
         // place once it has been read.
         WriteTestFile(git_->base() + "/.git/info/exclude", ".velmora-handoff-report.md\n");
         WriteReport();
         runner_->after_prefix = "diff";
         runner_->after = [this] {
           ASSERT_TRUE(RemoveFile(ReportPath()));
           // The file inside keeps the directory from being empty, which is the reason given in
           // the expected message. Exists() holds for the directory too, so the case counts the
           // report as still there.
           WriteTestFile(ReportPath() + "/keep", "x");
         };
       },
       "adapter: remove transferred semantic report: remove " + report + ": Directory not empty", true, false,
       false, false},
      {"agent edited TASK.md",
       [this] {
         WriteReport();
         WriteTestFile(wt_ + "/TASK.md", "# Task t-1, edited\n");
       },
       "adapter: scratch commit: TASK.md is immutable", false, false, false, false},
      {"scratch push fails",
       [this] {
         WriteReport();
         MakeWork();
         // No repository exists at this path, so git push exits with 128. By then the snapshot is
         // committed, and the local scratch branch stays.
         adapter_.Remote = dir_->Path("missing.git");
       },
       "adapter: push scratch branch: exit status 128", false, true, false, false},
      {"anchor push of a clean worktree fails",
       [this] {
         WriteReport();
         // With nothing to commit the push sends HEAD itself, so its failure leaves no local
         // scratch branch behind.
         adapter_.Remote = dir_->Path("missing.git");
       },
       "adapter: push scratch branch: exit status 128", false, false, false, false},
      {"scratch HEAD unreadable",
       [this] {
         WriteReport();
         MakeWork();
         runner_->fail_prefix = "rev-parse HEAD";
         runner_->fail_nth = 2;
       },
       "adapter: read scratch HEAD: injected failure", false, true, true, false},
      {"store fails",
       [this] {
         WriteReport();
         MakeWork();
         // The store comes after the push, so the work is already on the remote when the document
         // is refused.
         cas_.fail = "store unavailable";
       },
       "adapter: upload handoff: store unavailable", false, true, true, false},
      {"detached HEAD without uncommitted work",
       [this] {
         WriteReport();
         // Without a snapshot there is no scratch branch to name, and a detached HEAD has no
         // branch either, so the document lacks a required field. This comes out after HEAD was
         // pushed. With uncommitted work a detached HEAD is no obstacle, as the next test shows.
         git_->Git(wt_, {"switch", "--quiet", "--detach"});
       },
       "adapter: upload handoff: invalid handoff required fields", false, false, true, false},
      {"agent host refuses the release",
       [this] {
         WriteReport();
         MakeWork();
         // Releasing the pane is the last step, so everything before it has been done and stays
         // done.
         host_->SetFault(tolvar::kPaneReleaseAgent, velmora::testing::Refusal("pane is busy"));
       },
       "adapter: pane.release_agent: tolvar protocol error: pane is busy", false, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    ASSERT_NO_FATAL_FAILURE(c.setup());
    auto ref = DoRelease();
    // Joins the rewriting thread before the checks, so no write can happen while they look at the
    // worktree.
    writer_ = {};
    EXPECT_FALSE(fifo_ && fifo_->blocked()) << "waited on the report";
    // Reset does not touch the FIFO, so it is dropped here, before the next case removes the
    // directory it lies in.
    fifo_.reset();
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().Text(), ReplaceAll(c.want, "{wt}", wt_));
    EXPECT_EQ(Exists(ReportPath()), c.report_stays);
    EXPECT_EQ(LocalScratch(), c.scratch_commit);
    EXPECT_EQ(RemoteScratch().empty(), !c.pushed);
    EXPECT_EQ(cas_.docs.size(), c.stored ? 1u : 0u);
  }
}

TEST_F(ReleaseTest, UncommittedWorkIsSnapshotAndTheDocumentAnchoredAtIt) {
  struct Case {
    const char* name;
    std::string remote;
    bool detached;
  };
  const Case kCases[] = {
      {"pushed to the remote", "origin", false},
      {"empty remote: committed, not pushed", "", false},
      {"detached HEAD", "origin", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    // The snapshot must still land on the scratch branch when the worktree starts with no branch
    // checked out.
    if (c.detached) git_->Git(wt_, {"switch", "--quiet", "--detach"});
    adapter_.Remote = c.remote;
    session_.HandoffReason = "milestone";
    MakeWork();
    WriteReport();

    auto ref = DoRelease();
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_FALSE(Exists(ReportPath()));
    const std::string head = git_->Head(wt_);
    EXPECT_EQ(Branch(), kScratch);
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Trimmed(git_->Git(wt_, {"log", "-1", "--format=%s"})), "velmora: pre-release WIP snapshot (cl-t-1)");
    // The parent is the task's own commit, so the release added exactly one commit.
    EXPECT_EQ(Trimmed(git_->Git(wt_, {"rev-parse", "HEAD^"})), task_commit_);
    EXPECT_EQ(git_->Git(wt_, {"show", "HEAD:src/new.txt"}), "new work\n");
    // The report is gone from the disk before the snapshot is taken, so it must not turn up in the
    // commit.
    EXPECT_FALSE(git_->TryGit(wt_, {"cat-file", "-e", "HEAD:.velmora-handoff-report.md"}));
    EXPECT_EQ(RemoteScratch(), c.remote.empty() ? "" : head);

    // The third part of the anchor is empty although the worktree was dirty, because the snapshot
    // now holds that work and the commit alone describes it.
    EXPECT_EQ(Stored(*ref), WantDocument({head, kScratch, {}}, "milestone"));
    auto pane = host_->Pane(pane_);
    ASSERT_TRUE(pane);
    EXPECT_TRUE(pane->released);
    EXPECT_EQ(pane->release_params,
              (json::Value{{"pane_id", pane_}, {"source", "tolvar:claude"}, {"agent", "claude"}}));
  }
}

// With nothing to snapshot the anchor is the task branch's HEAD, which may
// exist only here: it goes to the remote under the scratch name.
TEST_F(ReleaseTest, NothingToSnapshotAnchorsAtHeadAndPublishesIt) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string remote;
  };
  const Case kCases[] = {
      {"report is the only untracked file", [] {}, "origin"},
      {"agent's own commit, empty remote",
       [this] { git_->Commit(wt_, {{"src/b.txt", "committed\n"}}, "agent work"); }, ""},
      {"agent's own commit", [this] { git_->Commit(wt_, {{"src/b.txt", "committed\n"}}, "agent work"); }, "origin"},
      {"staged-only change",
       [this] {
         // Adding the change makes the index equal to the working tree, so there is no working
         // tree change left to snapshot. The release must leave it staged, which the comparison
         // with `staged` checks.
         WriteTestFile(wt_ + "/src/a.txt", "staged\n");
         git_->Git(wt_, {"add", "src/a.txt"});
       },
       "origin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    c.prepare();
    adapter_.Remote = c.remote;
    WriteReport();
    // Read before the release, so that the checks below can tell whether it moved the branch or
    // touched the index.
    const std::string head = git_->Head(wt_);
    const std::string staged = git_->Git(wt_, {"diff", "--cached", "--name-only"});

    auto ref = DoRelease();
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_FALSE(Exists(ReportPath()));
    EXPECT_FALSE(runner_->Ran("commit"));
    EXPECT_FALSE(LocalScratch());
    EXPECT_EQ(Branch(), "velmora/t-1");
    EXPECT_EQ(git_->Head(wt_), head);
    EXPECT_EQ(git_->Git(wt_, {"diff", "--cached", "--name-only"}), staged);
    // The document names the task branch, although on the remote the same commit is found under
    // the scratch name.
    EXPECT_EQ(Stored(*ref), WantDocument({head, "velmora/t-1", {}}, "threshold"));
    EXPECT_EQ(RemoteScratch(), c.remote.empty() ? "" : head);
    EXPECT_EQ(runner_->Ran("push"), !c.remote.empty());
  }
}

TEST_F(ReleaseTest, SecondRotationBuildsOnTheScratchBranch) {
  MakeWork();
  WriteReport();
  ASSERT_TRUE(DoRelease());
  const std::string first = git_->Head(wt_);

  // The next agent works in the same worktree, still on the scratch branch.
  const std::string work = git_->Commit(wt_, {{"src/c.txt", "next agent\n"}}, "next agent");
  WriteTestFile(wt_ + "/src/d.txt", "uncommitted\n");
  WriteReport();
  auto ref = DoRelease();
  ASSERT_TRUE(ref) << ref.error().Text();
  const std::string second = git_->Head(wt_);
  EXPECT_EQ(Trimmed(git_->Git(wt_, {"rev-parse", "HEAD^"})), work);
  // The second snapshot descends from the first, so the same branch name can be pushed again as a
  // fast-forward and no "-2" name is needed.
  EXPECT_TRUE(git_->TryGit(wt_, {"merge-base", "--is-ancestor", first, second}));
  EXPECT_EQ(RemoteScratch(), second);
  EXPECT_EQ(Stored(*ref).Anchor, (continuity::Anchor{second, kScratch, {}}));
}

TEST_F(ReleaseTest, DirtyFilesAreWorkingTreeChangesInByteOrder) {
  // src/staged.txt has to be committed first; otherwise the change below would be a new file
  // rather than a staged edit of a tracked one.
  git_->Commit(wt_, {{".gitignore", "build/\n"}, {"src/staged.txt", "s\n"}}, "more");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/a.txt", "modified\n"},
      {"b.txt", "b\n"},
      {"Z.txt", "z\n"},
      {".velmora-handoff-report.md", "report\n"},
      {"sub/.velmora-handoff.json", "not at the root\n"},
  };
  for (const auto& [path, content] : files) WriteTestFile(wt_ + "/" + path, content);
  // Left out of the expected list: this name is skipped at the root of the worktree, while the one
  // under sub/ is listed like other files. The report is not skipped here.
  WriteTestFile(wt_ + "/.velmora-handoff.json", "{}");
  WriteTestFile(wt_ + "/build/out.o", "ignored");
  WriteTestFile(wt_ + "/src/staged.txt", "staged\n");
  git_->Git(wt_, {"add", "src/staged.txt"});

  auto dirty = dirtyFiles(ctx_, wt_);
  ASSERT_TRUE(dirty) << dirty.error().Text();
  std::vector<continuity::Dirty> want;
  // Byte order puts "." (0x2E) before "Z" (0x5A) and "Z" before "b" (0x62), so capitals come ahead
  // of small letters.
  for (const char* path : {".velmora-handoff-report.md", "Z.txt", "b.txt", "src/a.txt", "sub/.velmora-handoff.json"}) {
    for (const auto& [p, content] : files) {
      if (p == path) want.push_back({p, Sha256Hex(content)});
    }
  }
  EXPECT_EQ(*dirty, want);
}

// A name taken by a history HEAD does not descend from (another task whose
// ID folds to the same handoff ID, an earlier attempt) is passed over for
// the first free one, locally and on the remote: nothing is forced.
TEST_F(ReleaseTest, ATakenScratchNameGivesTheNextFreeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> remote_taken, local_taken;  // names given another history
    bool dirty;
    std::string want;
  };
  // A name must be free on both sides: with the first taken on the remote and the second taken
  // locally, "-3" is the first that fits.
  const std::string s1 = kScratch, s2 = std::string(kScratch) + "-2";
  const Case kCases[] = {
      {"remote name taken", {s1}, {}, true, s2},
      {"local name taken", {}, {s1}, true, s2},
      {"both names taken", {s1}, {s2}, true, std::string(kScratch) + "-3"},
      {"clean worktree, remote name taken", {s1}, {}, false, s2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    const std::string other = git_->Clone(dir_->Path("other"));
    // The clone does not have the unpushed task commit, so this commit is on a line of history
    // that the worktree's HEAD does not contain.
    const std::string foreign = git_->Commit(other, {{"other.txt", "another task\n"}}, "another task");
    for (const auto& name : c.remote_taken) git_->Git(other, {"push", "-q", "origin", "HEAD:refs/heads/" + name});
    for (const auto& name : c.local_taken) {
      // Brings the foreign commit into the base repository, without which the branch below could
      // not point at it. The worktree shares the repository's branches, so the name is then taken
      // there as well.
      git_->Git(git_->base(), {"fetch", "-q", other, "HEAD"});
      git_->Git(git_->base(), {"branch", name, foreign});
    }
    if (c.dirty) MakeWork();
    WriteReport();

    auto ref = DoRelease();
    ASSERT_TRUE(ref) << ref.error().Text();
    const std::string head = git_->Head(wt_);
    EXPECT_EQ(git_->Git(wt_, {"ls-remote", git_->remote(), "refs/heads/" + c.want}).substr(0, 40), head);
    for (const auto& name : c.remote_taken) {
      EXPECT_EQ(git_->Git(wt_, {"ls-remote", git_->remote(), "refs/heads/" + name}).substr(0, 40), foreign)
          << "left as it was";
    }
    // A clean worktree gets no scratch branch of its own: the free name is used just for the push,
    // and the document keeps the task branch.
    EXPECT_EQ(Stored(*ref).Anchor.Branch, c.dirty ? c.want : "velmora/t-1") << "the document names the branch";
  }
}

// No report came, or every one was rejected: the document's answers send
// the next agent to the work, which is snapshot as after any report.
TEST_F(ReleaseTest, UnreportedReleaseAnchorsTheWorkWithAnswersOfItsOwn) {
  MakeWork();
  auto ref = ReleaseUnreported(ctx_, adapter_, session_, *runner_);
  ASSERT_TRUE(ref) << ref.error().Text();
  // Parses the same constant that the release uses, so the expectation follows when its wording
  // changes.
  auto answer = parseHandoffAnswer(kNoReportAnswer);
  ASSERT_TRUE(answer) << answer.error().Text();
  const continuity::Handoff h = Stored(*ref);
  EXPECT_EQ(h.Action, answer->Action);
  EXPECT_EQ(h.Remaining, answer->Remaining);
  EXPECT_EQ(h.Anchor, (continuity::Anchor{git_->Head(wt_), kScratch, {}}));
  EXPECT_EQ(git_->Git(wt_, {"show", "HEAD:src/new.txt"}), "new work\n");
  EXPECT_EQ(RemoteScratch(), git_->Head(wt_));
  EXPECT_EQ(h.Command, kCommand);
  EXPECT_TRUE(host_->Pane(pane_)->released);
}

// A rejected report is kept, but never becomes part of the work: git
// ignores it in every worktree of the repository.
TEST_F(ReleaseTest, ARejectedReportIsKeptAsideWhereNoCommitTakesIt) {
  const std::string exclude = git_->base() + "/.git/info/exclude";
  // The last line has no newline on purpose. The added pattern must start a line of its own, or it
  // would be joined to "*.log" and spoil both.
  WriteTestFile(exclude, "# the user's own\n*.log");
  // Takes number 1, so the search that starts at 1 gives 2 for the first report and 3 for the
  // second, and no file kept earlier is overwritten.
  WriteTestFile(wt_ + "/.velmora-handoff-report.rejected-1", "left by an earlier agent\n");
  std::vector<std::string> names;
  for (const char* text : {"first\n", "second\n"}) {
    WriteReport(text);
    auto name = SetReportAside(ctx_, git_->base(), wt_, 1, *runner_);
    ASSERT_TRUE(name) << name.error().Text();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".velmora-handoff-report.rejected-2", ".velmora-handoff-report.rejected-3"}));
  EXPECT_FALSE(Exists(ReportPath()));
  EXPECT_EQ(testing::ReadTestFile(wt_ + "/" + names[1]), "second\n");
  // The leading slash ties the pattern to the top of the worktree. Two calls were made, yet the
  // line appears once.
  EXPECT_EQ(testing::ReadTestFile(exclude), "# the user's own\n*.log\n/.velmora-handoff-report.rejected-*\n")
      << "added once, after what was there";
  EXPECT_EQ(Status(), "");

  MakeWork();
  WriteReport();
  ASSERT_TRUE(DoRelease());
  // The commit holds the two files of MakeWork and neither the rejected reports nor the accepted
  // one.
  EXPECT_EQ(git_->Git(wt_, {"show", "--name-only", "--format=", "HEAD"}), "src/a.txt\nsrc/new.txt\n");
}

TEST_F(ReleaseTest, DirtyFilesAreHashedAsGitSeesThemWhateverTheirSize) {
  // Through the link, the read would never end; the file is over what a
  // whole read would hold.
  ASSERT_EQ(::symlink("/dev/zero", (wt_ + "/zero").c_str()), 0);
  // One byte more than 1 GiB, and sparse. It must be hashed piece by piece, not loaded whole.
  ASSERT_NO_FATAL_FAILURE(SparseFile(wt_ + "/big.bin", (off_t(1) << 30) + 1));
  auto dirty = dirtyFiles(ctx_, wt_);
  ASSERT_TRUE(dirty) << dirty.error().Text();
  // Git stores a symbolic link as the text of its target, so the expected hash is that of the
  // string "/dev/zero", not of anything read through it.
  EXPECT_EQ(*dirty, (std::vector<continuity::Dirty>{
                        {"big.bin", "6d9bfe50425f2dfe4e2ac07efee1f0bc9d567348ad4aed62704ffe6f5884e9a8"},
                        {"zero", Sha256Hex("/dev/zero")}}));
}

// Git's listings taken apart: empty pieces dropped, a path in both lists
// kept once, bytes compared unsigned (so "é" sorts after "z").
TEST(DirtyFiles, MergesListingsWithoutDuplicates) {
  class CannedRunner final : public Runner {
   public:
    Result<ProcessResult> Run(const Context&, const Command& cmd, ProcessResult*) const override {
      ProcessResult r;
      // The two NULs in a row make an empty piece, which must not become a path. The listing is
      // out of order as well, so the sorting has something to do.
      if (cmd.argv[3] == "diff") r.output = Bytes("b\0a\0\0\xC3\xA9.txt\0");
      // "a" is in the diff listing too and must come out once. The handoff file is not created on
      // disk, so hashing it would fail if it were not skipped.
      if (cmd.argv[3] == "ls-files") r.output = Bytes("a\0.velmora-handoff.json\0B\0z\0");
      return r;
    }
  };
  TempDir dir;
  // Each file contains its own path, so the expected hash can be worked out from the path alone.
  for (const char* path : {"a", "b", "B", "z", "\xC3\xA9.txt"}) WriteTestFile(dir.Path(path), path);
  auto dirty = dirtyFiles(Context::Background(), dir.path(), CannedRunner());
  ASSERT_TRUE(dirty) << dirty.error().Text();
  std::vector<std::string> paths;
  for (const auto& d : *dirty) {
    paths.push_back(d.Path);
    EXPECT_EQ(d.SHA256, Sha256Hex(d.Path));
  }
  // The first byte of "é" is 0xC3, which is negative as a signed char and would then sort before
  // "B".
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "b", "z", "\xC3\xA9.txt"}));
}

TEST(Sha256sum, RawDigestOrEmpty) {
  TempDir dir;
  WriteTestFile(dir.Path("abc"), "abc");
  // The length is given because the digest contains a zero byte, at which a conversion from a
  // plain literal would stop.
  const std::string want("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
                         "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
                         32);
  EXPECT_EQ(sha256sum(dir.Path("abc")), want);
  EXPECT_EQ(sha256sum(dir.Path("missing")), "");
  // A directory can be opened but not read as a file, and gives the empty string just as a missing
  // path does.
  EXPECT_EQ(sha256sum(dir.path()), "");
}

TEST(HandoffID, FromAgentNameElsePane) {
  struct Case {
    const char* agent;
    const char* pane;
    const char* want;
  };
  // Letters are lowered, each run of other bytes becomes one hyphen, and hyphens and underscores
  // are cut from both ends: "--Agent..  Name__" gives "agent-name". The pane is used when the
  // agent name is empty, not when it folds to nothing, so "-_-" with pane "P:1" gives "session"
  // and not "p-1". The non-ASCII literal is split because "c" would otherwise be read as part of
  // the hex escape.
  const Case kCases[] = {
      {"cl-T_01", "P:9", "cl-t_01"},
      {"", "P:7", "p-7"},
      {"", ":::", "session"},
      {"", "", "session"},
      {"-_-", "P:1", "session"},
      {"--Agent..  Name__", "", "agent-name"},
      {"\xC3\x9Cn\xC3\xAF" "code", "", "n-code"},
      {"_a_b_", "", "a_b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.agent) + " / " + c.pane);
    Session s;
    s.AgentName = c.agent;
    s.PaneID = c.pane;
    EXPECT_EQ(handoffID(s), c.want);
  }
}

TEST(HandoffReason, OnlyTheFourReasonsSurvive) {
  // The match is exact: "Manual" and " manual" fall back to "threshold", so neither case nor
  // spaces are forgiven.
  const std::pair<const char*, const char*> kCases[] = {
      {"milestone", "milestone"}, {"thrash", "thrash"},       {"manual", "manual"},
      {"threshold", "threshold"}, {"", "threshold"},          {"Manual", "threshold"},
      {" manual", "threshold"},   {"rotation", "threshold"},
  };
  for (const auto& [reason, want] : kCases) {
    SCOPED_TRACE(reason);
    Session s;
    s.HandoffReason = reason;
    EXPECT_EQ(handoffReason(s), want);
  }
}

TEST_F(ReleaseTest, RequestHandoffBindsTheAgentAndWaitsForIt) {
  ASSERT_EQ(client_->BoundAgent(pane_), "");  // as after a restart: the binding is not persisted
  auto st = RequestHandoff(ctx_, adapter_, session_, Fast());
  ASSERT_TRUE(st) << st.error().Text();
  auto pane = host_->Pane(pane_);
  ASSERT_TRUE(pane);
  ASSERT_EQ(pane->prompt_params.size(), 1u);
  // The prompt goes to the agent by name, and the host is asked to answer once the agent is idle,
  // within 60 seconds.
  EXPECT_EQ(pane->prompt_params[0],
            (json::Value{{"target", kAgent},
                         {"text", std::string(kHandoffRequestPrompt)},
                         {"wait", {{"until", {"idle"}}, {"timeout_ms", 60000}}}}));
}

TEST_F(ReleaseTest, PromptBindsAgainBeforeEveryPrompt) {
  client_->BindAgent(pane_, "stale-name");  // a host that knows no such agent refuses it
  auto st = prompt(ctx_, adapter_, session_, "run the tests", Duration::zero(), Fast());
  ASSERT_TRUE(st) << st.error().Text();
  auto pane = host_->Pane(pane_);
  ASSERT_TRUE(pane);
  ASSERT_EQ(pane->prompt_params.size(), 1u);
  // A zero wait leaves the "wait" member out of the request altogether. The target is the
  // session's agent name, so the stale binding was replaced before the prompt was sent.
  EXPECT_EQ(pane->prompt_params[0], (json::Value{{"target", kAgent}, {"text", "run the tests"}}));
}

}  // namespace
}  // namespace velmora::harness
