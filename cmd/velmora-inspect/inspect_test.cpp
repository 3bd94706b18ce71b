// velmora-inspect run as a child process on the transcript fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/domain/task.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "testing/support/child.h"
#include "testing/support/fifo.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

// Found from this source file's own place, so a relative __FILE__ resolves against the directory
// the test runs in. CleanPath folds away the "/../.." part; the expected outputs below repeat
// these paths character for character.
const std::string kTranscripts = CleanPath(DirName(__FILE__) + "/../../internal/harness/testdata/transcripts");
const std::string kClaude = kTranscripts + "/claude/session.jsonl";
const std::string kCodex =
    kTranscripts + "/codex/rollout-2026-12-01T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
const std::string kOpenCode = kTranscripts + "/opencode/msg_fa449cdbd001.json";

// What Inspect brings back from two runs of the same command line, one per output setting. The
// status kept is that of the second run.
struct Outcome {
  int status = -1;
  std::string out;       // standard output alone
  std::string combined;  // standard output and standard error
};

// Runs the program twice with the same arguments: first with combined_output off to fill out, then
// with it on to fill combined. Two runs are needed because one ProcessResult holds a single output
// text. The files a command reads must therefore stay unchanged between the runs, and times
// relative to now may differ by a second.
Outcome Inspect(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Command cmd;
  cmd.argv = {velmora::testing::BinDir() + "/velmora-inspect"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Blanks the variable unless the case sets it, so a value in the developer's shell cannot change
  // the window. The program treats an empty value like an unset one. try_emplace leaves a value
  // given by the case alone.
  env.try_emplace("VELMORA_CONTEXT_WINDOW", "");
  cmd.env = env;
  Outcome o;
  for (bool combined : {false, true}) {
    cmd.combined_output = combined;
    ProcessResult failed;
    // When Run gives no result, the status and output are taken from failed instead, so the
    // refusal cases can still check the exit code and the error text.
    auto r = DefaultRunner().Run(Context::Background(), cmd, &failed);
    const ProcessResult& p = r ? *r : failed;
    // A child ended by a signal gets the shell's number, 128 plus the signal: 11 becomes 139. A
    // crash thus cannot pass for one of the program's own statuses 0, 1 and 2.
    o.status = p.term_signal ? 128 + p.term_signal : p.exit_code;
    (combined ? o.combined : o.out) = p.output;
  }
  return o;
}

// Puts the number through the JSON encoder and cuts off the outer braces, leaving a member to
// paste into an expected line. A quotient such as 61000.0 / 258400 is then written with the
// encoder's own digits, not with digits typed by hand.
std::string Fraction(double f) {
  json::Object o;
  o["fraction"] = f;
  std::string s = json::Encode(o);
  return s.substr(1, s.size() - 2);  // "fraction":0.7
}

// One command line and its exact results. err can be left out for a success, where it stays empty.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output; standard error must be empty when status is 0
  std::string err = "";  // standard error when status is not 0
};

// Comparing combined with out + err also proves that a successful run wrote nothing to standard
// error. The sum does not depend on how the two streams interleave, since the cases passed here
// expect text on one stream at most.
void Check(const Case& c, const std::map<std::string, std::string>& env = {}) {
  SCOPED_TRACE(c.name);
  Outcome o = Inspect(c.args, env);
  EXPECT_EQ(o.status, c.status) << o.combined;
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.combined, c.out + c.err);
}

// consumed is the prompt side alone, without output_tokens: 6 + 140000 + 1200 = 141206 for Claude,
// 14000 + 47000 = 61000 for Codex, 2 + 12364 = 12366 for OpenCode. The first three cases also vary
// the command line: option before FILE, --name=value, and option after FILE.
TEST(InspectUsage, Fixtures) {
  const Case kCases[] = {
      {"claude", {"usage", "--harness", "claude", kClaude}, 0,
       R"({"cache_read_tokens":140000,"cache_write_tokens":1200,"consumed":141206,"input_tokens":6,"output_tokens":2048})"
       "\n"},
      {"codex", {"usage", "--harness=codex", kCodex}, 0,
       R"({"cache_read_tokens":47000,"cache_write_tokens":0,"consumed":61000,"input_tokens":14000,"output_tokens":4400})"
       "\n"},
      {"opencode", {"usage", kOpenCode, "--harness", "opencode"}, 0,
       R"({"cache_read_tokens":0,"cache_write_tokens":12364,"consumed":12366,"input_tokens":2,"output_tokens":37})"
       "\n"},
      {"unknown harness", {"usage", "--harness", "gemini", kClaude}, 1, "",
       "usage: harness \"gemini\" has no usage reader\n"},
      {"missing file", {"usage", "--harness", "claude", kTranscripts + "/none.jsonl"}, 1, "",
       "open " + kTranscripts + "/none.jsonl: No such file or directory\n"},
  };
  for (const Case& c : kCases) Check(c);
}

TEST(InspectOccupancy, HowTheWorkerMeasures) {
  TempDir home;
  // The project directory is the worktree path with its slashes turned into hyphens: /srv/work/T1
  // becomes -srv-work-T1. The first case passes that worktree and no session file, so the search
  // has to arrive at this copy.
  const std::string found = home.Path(".claude/projects/-srv-work-T1/s.jsonl");
  WriteTestFile(found, velmora::testing::ReadTestFile(kClaude));
  const std::string claude_usage =
      R"({"cache_read_tokens":140000,"cache_write_tokens":1200,"consumed":141206,"input_tokens":6,"output_tokens":2048})";
  const std::string codex_usage =
      R"({"cache_read_tokens":47000,"cache_write_tokens":0,"consumed":61000,"input_tokens":14000,"output_tokens":4400})";
  // The windows come from three places: 200000 for Claude with nothing set, 258400 for the Codex
  // rollout, and 50000 from --window, which wins over the rollout. With 50000 the quotient would
  // be 61000 / 50000 = 1.22, yet 1 is expected, so the fraction is capped. OpenCode gets past the
  // usage reader check and fails at the session file; gemini fails at the reader check although a
  // readable file is named.
  const Case kCases[] = {
      {"claude transcript found from the worktree", {"occupancy", "--harness", "claude", "--worktree", "/srv/work/T1"},
       0,
       R"({"transcript":")" + found + R"(","usage":)" + claude_usage + R"(,"window":200000,)" +
           Fraction(141206.0 / 200000) + "}\n"},
      {"codex window from its rollout",
       {"occupancy", "--harness", "codex", "--worktree", "/srv/work/T2", "--session-file", kCodex}, 0,
       R"({"transcript":")" + kCodex + R"(","usage":)" + codex_usage + R"(,"window":258400,)" +
           Fraction(61000.0 / 258400) + "}\n"},
      {"window given", {"occupancy", "--harness", "codex", "--worktree", "/w", "--session-file", kCodex, "--window", "50000"},
       0, R"({"transcript":")" + kCodex + R"(","usage":)" + codex_usage + R"(,"window":50000,)" + Fraction(1) + "}\n"},
      {"no session-file resolver", {"occupancy", "--harness", "opencode", "--worktree", "/w"}, 1, "",
       "adapter: resolve session file: adapter: harness \"opencode\" has no session-file resolver; verify against a "
       "live session first (AUDIT.md Phase 1)\n"},
      {"no transcript in the project directory", {"occupancy", "--harness", "claude", "--worktree", "/srv/work/T9"}, 1,
       "",
       "adapter: resolve session file: claude: no session transcripts found in " + home.path() +
           "/.claude/projects/-srv-work-T9\n"},
      {"no usage reader", {"occupancy", "--harness", "gemini", "--worktree", "/w", "--session-file", kClaude}, 1, "",
       "adapter: usage reader required\n"},
  };
  // HOME points into the temporary directory, so the search sees the one transcript copied there
  // and not the sessions of whoever runs the test.
  for (const Case& c : kCases) Check(c, {{"HOME", home.path()}});

  // Two Codex agents on the machine: the one in T7 started later.
  TempDir codex;
  // Lies under an earlier date than rollout-b below, so a search that took the newest rollout
  // without comparing its working directory would pick the wrong one.
  const std::string mine = codex.Path("sessions/2026/12/01/rollout-a.jsonl");
  const std::string rollout = velmora::testing::ReadTestFile(kCodex);
  WriteTestFile(mine, rollout);
  std::string other = rollout;
  // "/srv/work/T2" is 12 characters long and so is its replacement. The fixture must contain that
  // path: without it find gives npos and replace throws.
  other.replace(other.find("/srv/work/T2"), 12, "/srv/work/T7");
  WriteTestFile(codex.Path("sessions/2026/12/02/rollout-b.jsonl"), other);
  // CODEX_HOME leads the search to the two rollouts above, with HOME still kept off the real home
  // directory.
  const std::map<std::string, std::string> codex_env = {{"HOME", home.path()}, {"CODEX_HOME", codex.path()}};
  Check({"codex rollout of the worktree", {"occupancy", "--harness", "codex", "--worktree", "/srv/work/T2"}, 0,
         R"({"transcript":")" + mine + R"(","usage":)" + codex_usage + R"(,"window":258400,)" +
             Fraction(61000.0 / 258400) + "}\n"},
        codex_env);
  // Two rollouts exist, for T2 and T7, and neither belongs to T1. The search must fail here and
  // not fall back to the newest one.
  Check({"no codex rollout for the worktree", {"occupancy", "--harness", "codex", "--worktree", "/srv/work/T1"}, 1,
         "", "adapter: resolve session file: codex: no rollout for worktree /srv/work/T1\n"},
        codex_env);

  // 282412 is twice 141206, which makes the fraction exactly 0.5 and shows that the variable beats
  // the 200000 used for Claude without it.
  Check({"window from the environment",
         {"occupancy", "--harness", "claude", "--worktree", "/w", "--session-file", kClaude}, 0,
         R"({"transcript":")" + kClaude + R"(","usage":)" + claude_usage + R"(,"window":282412,)" + Fraction(0.5) + "}\n"},
        {{"VELMORA_CONTEXT_WINDOW", "282412"}});
}

// The first case expects three lines in transcript order, with the failed test run kept and
// marked. --last-command picks the Bash call out of that same transcript although an Edit follows
// it. OpenCode has a usage reader but no activity reader, so the harness is refused even though
// its file exists.
TEST(InspectActivity, Fixtures) {
  const Case kCases[] = {
      {"claude calls", {"activity", "--harness", "claude", kClaude}, 0,
       R"({"name":"Read","kind":"file","key":"/srv/work/T1/upload.go","success":true,"is_test":false}
{"name":"Bash","kind":"command","key":"go test ./...","success":false,"is_test":true}
{"name":"Edit","kind":"file","key":"/srv/work/T1/upload.go","success":true,"is_test":false}
)"},
      {"claude last command", {"activity", "--harness", "claude", "--last-command", kClaude}, 0,
       "{\"command\":\"go test ./...\"}\n"},
      {"codex last command", {"activity", kCodex, "--harness", "codex", "--last-command"}, 0,
       "{\"command\":\"make test\"}\n"},
      {"codex last command, the report's heredoc passed over",
       {"activity", "--harness", "codex", "--last-command", kTranscripts + "/codex/rollout-unified-exec.jsonl"}, 0,
       "{\"command\":\"make test\"}\n"},
      {"opencode", {"activity", "--harness", "opencode", kOpenCode}, 1, "",
       "tolvar: opencode tool-call activity has no verified source yet; check the message storage format against a "
       "live session first\n"},
  };
  for (const Case& c : kCases) Check(c);
}

TEST(InspectReport, ParsedOrRefused) {
  TempDir dir;
  WriteTestFile(dir.Path("good.md"),
                "NEXT: add a retry loop to the uploader\r\n"
                "WHY: uploads fail on the first network timeout\r\n"
                "REMAINING:\r\n- wire the retry count into the config\r\n"
                "DEAD ENDS: tried raising the client timeout → failed because the server closes idle sockets\r\n"
                "OPEN Q: NONE\r\nLEARNED: CI has <no> network\r\n");
  // Five of the six headings are there and LEARNED is not. NONE is the way to leave a section
  // empty; dropping the heading is an error.
  WriteTestFile(dir.Path("bad.md"), "NEXT: a\nWHY: b\nREMAINING: NONE\nDEAD ENDS: NONE\nOPEN Q: NONE\n");
  const Case kCases[] = {
      {"parsed", {"report", dir.Path("good.md")}, 0,
       R"({"action":"add a retry loop to the uploader — uploads fail on the first network timeout",)"
       R"("remaining":["wire the retry count into the config"],)"
       R"("dead_ends":[{"tried":"raising the client timeout","why_failed":"the server closes idle sockets"}],)"
       R"("open_questions":null,"learned":["CI has \u003cno\u003e network"]})"
       "\n"},
      {"refused", {"report", dir.Path("bad.md")}, 1, "", "missing LEARNED\n"},
      {"unreadable", {"report", dir.Path("none.md")}, 1, "",
       "open " + dir.Path("none.md") + ": No such file or directory\n"},
      {"a link, as the worker refuses it", {"report", dir.Path("link.md")}, 1, "",
       "read " + dir.Path("link.md") + ": not a regular file (symbolic link)\n"},
  };
  // The cases above hold just the path, so creating the link now is early enough: the program
  // first runs in the loop below. The link leads to the report that parses, which leaves the link
  // itself as the sole ground for refusal.
  ASSERT_EQ(::symlink(dir.Path("good.md").c_str(), dir.Path("link.md").c_str()), 0);
  for (const Case& c : kCases) Check(c);
}

// The expected text is made in this process by the same DecodeTask and RenderTaskFile that the
// command calls. The test therefore ties the command's output to those functions byte for byte; a
// change in the format of the task file would not show up here.
TEST(InspectTask, RendersTheTaskFile) {
  TempDir dir;
  const std::string record =
      R"({"id":"T-1","title":"Retry uploads","project":"web","description":"Uploads fail.\n","acceptance":["retries"],"quality_gate":"make test","state":"leased","version":3})";
  WriteTestFile(dir.Path("task.json"), record);
  // The id is a number where the good record has a string, so the JSON parses and the failure
  // comes from decoding.
  WriteTestFile(dir.Path("bad.json"), R"({"id":7})");
  auto task = domain::DecodeTask(*json::Parse(record));
  ASSERT_TRUE(task) << task.error().Text();
  auto bad = domain::DecodeTask(*json::Parse(R"({"id":7})"));
  ASSERT_FALSE(bad);

  Check({"rendered", {"task", dir.Path("task.json")}, 0, continuity::RenderTaskFile(*task)});
  Check({"refused", {"task", dir.Path("bad.json")}, 1, "", bad.error().Text() + "\n"});
}

TEST(InspectHandoff, ValidOrWhyNot) {
  // The two documents differ in one letter, the capital in "Threshold". A refusal thus shows that
  // the reason is matched by case, with the rest of the document known to pass.
  TempDir dir;
  // Forty hexadecimal digits, the length of a full SHA-1 commit id.
  const std::string sha(40, 'a');
  const std::string doc = R"({"meta":{"id":"h-1","reason":"threshold","rotation_index":0},"anchor":{"git_sha":")" +
                          sha + R"(","branch":"velmora/T1"},"remaining":null,"action":"fix the parser",)"
                          R"("command":"make test","dead_ends":null,"open_questions":null,"learned":null})";
  WriteTestFile(dir.Path("good.json"), doc);
  std::string bad = doc;
  // 9 is the length of "threshold", and find stops at its first occurrence, the reason in meta.
  bad.replace(bad.find("threshold"), 9, "Threshold");
  WriteTestFile(dir.Path("bad.json"), bad);
  Check({"valid", {"handoff", dir.Path("good.json")}, 0, "valid\n"});
  Check({"invalid", {"handoff", dir.Path("bad.json")}, 1, "", "invalid handoff meta\n"});
}

TEST(InspectCommandLine, UsageAndBadLines) {
  // The help run gives the reference text: the cases below expect it word for word on standard
  // error after the reason, so the usage text itself is not copied into the test.
  Outcome help = Inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: velmora-inspect COMMAND")) << help.out;
  EXPECT_EQ(help.combined, help.out);
  // Help wins over the checks of the command line. This one lacks both --harness and FILE, yet
  // prints the text and no complaint.
  EXPECT_EQ(Inspect({"usage", "-h"}).out, help.out);

  struct Bad {
    const char* name;
    std::vector<std::string> args;
    const char* why;
  };
  // Each line has one fault to be named. For "1e5" number parsing stops at the e, so the leftover
  // characters give it away. "a" and "b" need not exist, because these lines are refused before a
  // file is opened.
  const Bad kCases[] = {
      {"no command", {}, "no command"},
      {"unknown command", {"rotate"}, "unknown command \"rotate\""},
      {"missing harness", {"usage", kClaude}, "--harness is required"},
      {"missing value", {"usage", kClaude, "--harness"}, "option --harness needs a value"},
      {"two files", {"report", "a", "b"}, "want exactly one FILE"},
      {"no file", {"task"}, "want exactly one FILE"},
      {"unknown option", {"report", "--verbose", "a"}, "unknown option --verbose"},
      {"flag with a value", {"activity", "--harness", "claude", "--last-command=yes", "a"},
       "option --last-command takes no value"},
      {"window not a number", {"occupancy", "--harness", "claude", "--worktree", "/w", "--window", "1e5"},
       "--window wants an integer"},
      {"occupancy with a file", {"occupancy", "--harness", "claude", "--worktree", "/w", kClaude},
       "occupancy takes no FILE; name the transcript with --session-file"},
  };
  for (const Bad& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = Inspect(c.args);
    // Status 2 sets a bad command line apart from status 1, where the line was fine and the input
    // failed. Standard output stays empty so that a script reading it never takes the usage text
    // for a result.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.combined, "velmora-inspect: " + std::string(c.why) + "\n" + help.out);
  }
}

// A state file with one session (T-1, its agent writing its handoff
// report), as the worker would leave it.
std::string WriteStateWithOneSession(const TempDir& dir, const std::string& more_leases = "") {
  // The report is placed in the worktree before the state file names it. The status tests expect
  // "step: releasing" with this file there.
  const std::string wt = dir.Path("wt/T-1");
  WriteTestFile(wt + "/.velmora-handoff-report.md", "NEXT: x\n");
  // Counted from now, so the lease still has close to thirty minutes left when the program reads
  // it.
  const std::string until = Time::NowUTC().Add(std::chrono::minutes(30)).RFC3339();
  // more_leases is pasted in behind the T-1 lease, inside the leases object, so a non-empty value
  // must start with a comma and hold complete members.
  WriteTestFile(dir.Path("state.json"),
                R"({"cursor":42,"sessions":{"T-1":{"pane_id":"%3","worktree":")" + wt +
                    R"(","harness":"claude","agent_name":"cl-t-1","session_file":")" + kClaude +
                    R"("}},"tasks":{},"leases":{"T-1":{"handoff_ref":"","version":4,"until":")" + until + R"("})" +
                    more_leases + "}}");
  return dir.Path("state.json");
}

// The operator's view of a worker from its state file: the session's
// context as a bar, its lease, its step, its last command; the cursor.
TEST(InspectStatus, ShowsEachSessionFromTheStateFile) {
  TempDir dir;
  Outcome o = Inspect({"status", "--state", WriteStateWithOneSession(dir)});
  ASSERT_EQ(o.status, 0) << o.combined;
  // 141206 / 200000 is 0.706. Of 30 cells that is 21.18, drawn as 21, and the percentage is
  // rounded up to 71.
  EXPECT_NE(o.out.find("task T-1  claude  pane %3  agent cl-t-1\n"), std::string::npos) << o.out;
  // 141206 of 200000 tokens: 21 of 30 cells.
  EXPECT_NE(o.out.find("  context: [" + std::string(21, '#') + std::string(9, '-') + "]  71% of 200000 tokens\n"),
            std::string::npos)
      << o.out;
  // The clock moves between writing the file and rendering it, so 30m00s and 29m50s to 29m59s are
  // all accepted. That leaves the run about ten seconds.
  EXPECT_TRUE(o.out.find("lease: 29m5") != std::string::npos || o.out.find("lease: 30m00s") != std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("step: releasing"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("cursor 42, 1 session(s), 1 lease(s), 0 task(s) cached\n"), std::string::npos) << o.out;

  // A state file that cannot be opened is part of the report for this command: the reason goes to
  // standard output and the status stays 0.
  Outcome missing = Inspect({"status", "--state", dir.Path("nope.json")});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "state file: open " + dir.Path("nope.json") + ": No such file or directory\n");
}


// Far enough back that the minutes shown stay put while the test runs.
std::string Before(std::chrono::seconds ago) { return Time::NowUTC().Add(-ago).RFC3339(); }
// 7410 seconds. The odd 30 put the time in the middle of a minute, so "2h03m" holds until the run
// has taken almost half a minute more.
constexpr std::chrono::seconds k2h03m = std::chrono::seconds(2 * 3600 + 3 * 60 + 30);

// What only the running worker knows, from the status file beside the
// state file: the step of each task, its rotations and last error (also of
// a task not started yet), then the heartbeat's health.
TEST(InspectStatus, AddsWhatTheWorkerToldItsStatusFile) {
  TempDir dir;
  // T-4 has a lease and no session, the case of a task not started yet. The text starts with a
  // comma because it follows the T-1 lease.
  const std::string state =
      WriteStateWithOneSession(dir, R"(,"T-4":{"version":1,"until":")" + Before(std::chrono::seconds(0)) + R"("})");
  // Some values here exist to be ignored: the cursor is 43 against 42 in the state file, T-5
  // appears in neither sessions nor leases, and "future" is a key the expected output never
  // mentions. The heartbeat error contains a line break to show how such text is printed.
  WriteTestFile(state + ".status",
                R"({"version":1,"worker_id":"worker-2","pid":4242,"written_at":")" + Before(std::chrono::seconds(0)) +
                    R"(","heartbeat":{"sent_at":")" + Before(k2h03m) +
                    R"(","ok":false,"failures_in_a_row":3,"since":")" + Before(k2h03m) +
                    R"(","error":"503 Service Unavailable\nretry"},"agent_host":{"status":"reachable","since":")" +
                    Before(k2h03m) + R"("},"cursor":43,"tasks":{)"
                    R"("T-1":{"step":"deliver","rotations":2,"last_error":"git push: exit status 1",)"
                    R"("last_error_step":"deliver","last_error_at":")" + Before(k2h03m) + R"("},)"
                    R"("T-4":{"step":"waiting to start","rotations":0},"T-5":{"step":"start","rotations":1,"future":1}}})");
  Outcome o = Inspect({"status", "--state", state});
  ASSERT_EQ(o.status, 0) << o.combined;
  // Nothing on standard error; the two runs may be a second apart, so the
  // times they show can differ.
  EXPECT_EQ(std::count(o.combined.begin(), o.combined.end(), '\n'), std::count(o.out.begin(), o.out.end(), '\n'))
      << o.combined;
  // One unbroken stretch of output, so the order of the lines is checked too. T-4 has no
  // last_error in the file and gets "none".
  EXPECT_NE(o.out.find("  last command: go test ./...\n"
                       "  worker: deliver  rotations: 2\n"
                       "  last error (deliver, 2h03m ago): git push: exit status 1\n"
                       "task T-4  no session\n"
                       "  worker: waiting to start  rotations: 0\n"
                       "  last error: none\n"
                       "agent host: not asked\n"
                       "worker worker-2 (pid 4242), status written "),
            std::string::npos)
      << o.out;
  // Starts at " ago" because the age before it depends on how long the run took. The heartbeat
  // error is quoted with its line break escaped, which keeps it on one line, and the cursor is the
  // 42 of the state file.
  EXPECT_NE(o.out.find(" ago\n"
                       "  heartbeat: failing, last sent 2h03m ago, 3 failure(s) in a row since 2h03m ago: "
                       "\"503 Service Unavailable\\nretry\"\n"
                       "  agent host, as the worker sees it: reachable since 2h03m ago\n"
                       "cursor 42, 1 session(s), 2 lease(s), 0 task(s) cached\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("T-5"), std::string::npos) << "neither leased nor in a session: ended since";
  EXPECT_NE(o.out.find("  step: releasing"), std::string::npos) << "the worktree's reading stays: " << o.out;

  // The same worker, now without tasks and agent_host. T-1 must then read "not in its status" and
  // the agent host "unknown", while the heartbeat is healthy and drops the failure count.
  WriteTestFile(state + ".status", R"({"worker_id":"worker-2","pid":4242,"written_at":")" +
                                       Before(std::chrono::seconds(0)) + R"(","heartbeat":{"sent_at":")" +
                                       Before(k2h03m) + R"(","ok":true,"since":")" + Before(k2h03m) + R"("}})");
  o = Inspect({"status", "--state", state});
  EXPECT_NE(o.out.find("  last command: go test ./...\n  worker: not in its status\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  heartbeat: ok, last sent 2h03m ago, ok since 2h03m ago\n"
                       "  agent host, as the worker sees it: unknown\n"),
            std::string::npos)
      << o.out;
}

// Without a status that tells the present, one line says why, and the rest
// is what the state file and the agent host give.
TEST(InspectStatus, SaysOnceWhyTheWorkerStatusIsLeftOut) {
  TempDir dir;
  const std::string state = WriteStateWithOneSession(dir);
  const std::string path = state + ".status";
  // A status that would be accepted at the right path. The link case points to it, so that case
  // can fail for being a link and for nothing else.
  WriteTestFile(dir.Path("fresh.status"), R"({"worker_id":"w","written_at":")" + Before(std::chrono::seconds(0)) +
                                              R"(","tasks":{"T-1":{"step":"deliver"}}})");
  // make puts one kind of status file at path, or none; line is the start of the text expected for
  // it.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string line;
  };
  // The "not JSON" line ends before the parser's own message, which is left unchecked. The size
  // limit is 4 << 20 = 4194304 bytes, so one byte more is the smallest file that is too large.
  const Case kCases[] = {
      {"missing", [] {}, "worker status: none at " + path},
      {"stale", [&] { WriteTestFile(path, R"({"written_at":")" + Before(k2h03m) + R"("})"); },
       "worker status: stale, written 2h03m ago (is the worker running?)"},
      {"ahead of the clock", [&] { WriteTestFile(path, R"({"written_at":"2999-01-01T00:00:00Z"})"); },
       "worker status: written at 2999-01-01T00:00:00Z, ahead of this clock"},
      {"not JSON", [&] { WriteTestFile(path, "{\"written_at\":"); },
       "worker status: unreadable: " + path + ": "},
      {"a wrong type", [&] { WriteTestFile(path, R"({"tasks":{"T-1":{"rotations":"two"}}})"); },
       "worker status: unreadable: " + path + R"(: json: "tasks": "T-1": "rotations": want integer, got string)"},
      {"a link", [&] { ASSERT_EQ(symlink(dir.Path("fresh.status").c_str(), path.c_str()), 0); },
       "worker status: unreadable: read " + path + ": not a regular file (symbolic link)"},
      {"too large", [&] { WriteTestFile(path, std::string((4 << 20) + 1, ' ')); },
       "worker status: unreadable: read " + path + ": longer than 4194304 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile(path);
    // The old file has to be gone by now. symlink fails when the path exists, and after the link
    // case a write to path would go through the link into fresh.status.
    c.make();
    Outcome o = Inspect({"status", "--state", state});
    ASSERT_EQ(o.status, 0) << o.combined;
    // Finds where the reason starts; the cursor line is then searched from there on, which proves
    // that the report carries on after it.
    const size_t at = o.out.find("agent host: not asked\n" + c.line);
    EXPECT_NE(at, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\ncursor 42, 1 session(s), 1 lease(s), 0 task(s) cached\n", at), std::string::npos) << o.out;
    // With the status left out, neither a task's worker line nor the heartbeat may appear, not
    // even half filled.
    EXPECT_EQ(o.out.find("  worker:"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("heartbeat"), std::string::npos) << o.out;
  }

  (void)RemoveFile(path);
  // Opening a FIFO for reading normally waits until a writer comes, and this one has none. The
  // program has to see what kind of file it is without such a wait, or the status command would
  // hang.
  velmora::testing::WriterlessFifo fifo(path);
  Outcome o = Inspect({"status", "--state", state});
  EXPECT_NE(o.out.find("worker status: unreadable: read " + path + ": not a regular file (fifo)\n"), std::string::npos)
      << o.out;
  EXPECT_FALSE(fifo.blocked()) << "waited on the FIFO";
}

}  // namespace
}  // namespace velmora
