/*
 * Runs the activity readers over stored fixtures and over JSON lines written to a temporary
 * directory, and compares the resulting ToolCall lists member by member and in order. Small
 * builders put one transcript line together from raw JSON pieces, Lines joins them, and
 * table-driven tests write the text to a file, read it back and check the outcome. The pure
 * helpers for test commands, script commands and call arguments are checked on plain strings. The
 * last tests go through Activity and lastObservedCommand, where the harness name picks the reader.
 * One of them changes HOME for the whole process and puts it back.
 */
#include "internal/harness/activity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "internal/platform/text.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {

// googletest finds this printer by argument-dependent lookup on ToolCall, so it has to stand in
// velmora::harness itself. Inside the unnamed namespace below it would not be found, and a failed
// comparison would print something less readable.
void PrintTo(const ToolCall& c, std::ostream* os) {
  *os << "{" << c.Name << ", " << c.Kind << ", " << Quote(c.Key) << ", success=" << c.Success
      << ", test=" << c.IsTest << "}";
}

namespace {

using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

// Built from __FILE__, so a build that passes a relative source path needs the tests to run from
// the directory that path starts at. The two fixture paths below are initialized from this string
// and must stay after it, since globals of one source file are initialized in order of definition.
const std::string kTranscripts = DirName(__FILE__) + "/testdata/transcripts";
const std::string kClaudeFixture = kTranscripts + "/claude/session.jsonl";
const std::string kCodexFixture =
    kTranscripts + "/codex/rollout-2026-12-01T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

// Ends each line with a line feed, the last one too: {"a", "b"} gives "a\nb\n". Cases about a
// missing final line feed or a cut last line therefore add their tail outside this call.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The rows list Name, Kind, Key, Success, IsTest in that order, so the Bash row is a test command
// that failed. A failed call is reported like any other, at the place where its answer appears.
TEST(ClaudeActivity, Fixture) {
  auto calls = ClaudeActivity(kClaudeFixture);
  // ASSERT leaves the test here on failure, which keeps the dereference of calls below from
  // touching a result that holds an error.
  ASSERT_TRUE(calls) << calls.error().Text();
  EXPECT_EQ(*calls, (std::vector<ToolCall>{
                        {"Read", "file", "/srv/work/T1/upload.go", true, false},
                        {"Bash", "command", "go test ./...", false, true},
                        {"Edit", "file", "/srv/work/T1/upload.go", true, false},
                    }));
}

// ClaudeBlocks looks at nothing but the "message" member of a line, so whatever else a line says
// about who made the call cannot filter it out.
TEST(ClaudeActivity, SubAgentCallsAreKept) {
  // The sub-agent's commands ran in the worktree like the agent's own.
  const std::string fixture = kTranscripts + "/claude/sidechain.jsonl";
  auto calls = ClaudeActivity(fixture);
  ASSERT_TRUE(calls) << calls.error().Text();
  EXPECT_EQ(*calls, (std::vector<ToolCall>{
                        {"Bash", "command", "grep -rn retryUpload .", true, false},
                        {"Bash", "command", "go test ./upload/...", false, true},
                    }));
  // The same file read through Activity: Harness selects ClaudeActivity and SessionFile names the
  // transcript. The failed test run is still the answer, because lastCommandOf does not look at
  // Success.
  EXPECT_EQ(lastObservedCommand({.Harness = "claude"}, {.SessionFile = fixture}), "go test ./upload/...");
}

// A patch can show up on two paths. The rows with Kind "file" come from patch_apply_end events,
// one per changed file, while the apply_patch row with an empty Kind is the tool call itself, for
// which no command is extracted. Both are kept, so a patch is not one row.
TEST(CodexActivity, Fixture) {
  auto calls = CodexActivity(kCodexFixture);
  ASSERT_TRUE(calls) << calls.error().Text();
  EXPECT_EQ(*calls, (std::vector<ToolCall>{
                        {"shell_command", "command", "ls", true, false},
                        {"exec", "command", "go test ./...", false, true},
                        {"exec", "command", "git status --short", false, false},
                        {"apply_patch", "file", "main.go", true, false},
                        {"apply_patch", "file", "retry.go", true, false},
                        {"apply_patch", "", "", true, false},
                        {"exec_command", "command", "make test", true, true},
                    }));
}

// Unified exec may answer before the command has ended, so Success has to come from the
// exec_command_end event where there is one. write_stdin carries neither "command" nor "cmd" and
// so keeps an empty Kind, though its own outcome is still recorded.
TEST(CodexActivity, UnifiedExecOutcomeFromTheEndEvent) {
  const std::string fixture = kTranscripts + "/codex/rollout-unified-exec.jsonl";
  auto calls = CodexActivity(fixture);
  ASSERT_TRUE(calls) << calls.error().Text();
  // A multi-line command stays whole in Key: trimming touches the ends, not the line feeds inside,
  // so the text must match to the last EOF.
  const std::string report =
      "cat > .velmora-handoff-report.md <<'EOF'\nNEXT: make the retry count configurable\nWHY: the backoff test "
      "fixes the count at three\nREMAINING: NONE\nDEAD ENDS: NONE\nOPEN Q: NONE\nLEARNED: NONE\nEOF";
  EXPECT_EQ(*calls, (std::vector<ToolCall>{
                        {"exec_command", "command", "cargo test", false, true},
                        {"write_stdin", "", "", false, false},
                        {"exec_command", "command", "git status --short", true, false},
                        {"exec_command", "command", "make test", true, true},
                        {"exec_command", "command", report, true, false},
                    }));
  // The report command is the last one in the list, but it matches kCircularCommand, so the
  // backward search passes over it and stops at "make test".
  EXPECT_EQ(lastObservedCommand({.Harness = "codex"}, {.SessionFile = fixture}), "make test");
}

// One transcript and the calls it must give. The text is written to the file as it stands, so a
// case controls its own line ends, and want follows the order of the answers, not of the calls.
struct TranscriptCase {
  const char* name;
  std::string text;
  std::vector<ToolCall> want;
};

// input is pasted in as raw JSON: an object goes in as it is, a string must bring its own quotes.
// id and name are put between quotes without escaping, so they must not hold quotes or
// backslashes.
std::string ClaudeUse(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}
// extra is pasted right after the "content" member, so it has to begin with a comma, as in
// ,"is_error":true. Left empty, the line has no is_error and the call counts as a success.
std::string ClaudeResult(const std::string& id, const std::string& extra = "") {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":"ok")" + extra + "}]}}";
}

// A call is held in the pending map under its id until an answer takes it out. That is why an
// unanswered call gives no row, an answer to "zz" finds nothing, and a second answer to "b" is
// ignored. It is also why a second use of "a" before the answer leaves just the Read call to
// report.
TEST(ClaudeActivity, Transcripts) {
  const std::string kBash = R"({"command":"ls"})";
  const TranscriptCase kCases[] = {
      {"unanswered, unknown and repeated answers",
       Lines({ClaudeUse("a", "Bash", kBash), ClaudeUse("b", "Bash", R"({"command":"pwd"})"),
              ClaudeResult("zz"), ClaudeResult("b"), ClaudeResult("b")}),
       {{"Bash", "command", "pwd", true, false}}},
      {"is_error decides success, absent is success",
       Lines({ClaudeUse("a", "Bash", kBash), ClaudeUse("b", "Bash", kBash), ClaudeUse("c", "Bash", kBash),
              ClaudeResult("a", R"(,"is_error":true)"), ClaudeResult("b", R"(,"is_error":false)"),
              ClaudeResult("c", R"(,"is_error":null)")}),
       {{"Bash", "command", "ls", false, false},
        {"Bash", "command", "ls", true, false},
        {"Bash", "command", "ls", true, false}}},
      {"file_path wins over command",
       Lines({ClaudeUse("a", "Edit", R"({"file_path":"x.go","command":"make"})"), ClaudeResult("a")}),
       {{"Edit", "file", "x.go", true, false}}},
      {"empty file_path, command trimmed and a test",
       Lines({ClaudeUse("a", "Bash", R"({"file_path":"","command":"  go test ./...  "})"), ClaudeResult("a")}),
       {{"Bash", "command", "go test ./...", true, true}}},
      {"arguments that name nothing",
       Lines({ClaudeUse("a", "Task", R"("just text")"), ClaudeUse("b", "Grep", R"({"pattern":"x","command":7})"),
              ClaudeResult("a"), ClaudeResult("b")}),
       {{"Task", "", "", true, false}, {"Grep", "", "", true, false}}},
      {"a later use with the same id replaces the pending one",
       Lines({ClaudeUse("a", "Bash", kBash), ClaudeUse("a", "Read", R"({"file_path":"y"})"), ClaudeResult("a")}),
       {{"Read", "file", "y", true, false}}},
      {"use and answer in one line, in block order",
       Lines({R"({"message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"a","name":"Bash","input":{"command":"ls"}},{"type":"tool_result","tool_use_id":"a"},null]}})"}),
       {{"Bash", "command", "ls", true, false}}},
      {"a listed key of the wrong type skips the whole line",
       Lines({ClaudeUse("a", "Bash", kBash),
              R"({"message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"text","id":5}]}})",
              R"({"message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":"yes"}]}})",
              R"({"message":"text"})", R"({"message":{"content":"plain text"}})", R"([1,2])", "not json",
              ClaudeResult("a")}),
       {{"Bash", "command", "ls", true, false}}},
      {"CR LF ends, no final line feed",
       ClaudeUse("a", "Bash", kBash) + "\r\n" + ClaudeResult("a"), {{"Bash", "command", "ls", true, false}}},
      {"half-written last line",
       Lines({ClaudeUse("a", "Bash", kBash)}) + R"({"message":{"content":[{"type":"tool_result","tool_u)",
       {}},
      {"output cut inside a character or a surrogate pair",
       Lines({ClaudeUse("a", "Bash", kBash), ClaudeUse("b", "Bash", R"({"command":"\ud83d x"})"),
              R"({"message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"caf)"
              "\xC3" R"("}]}})",
              R"({"message":{"content":[{"type":"tool_result","tool_use_id":"b","content":"\ud83d"}]}})"}),
       {{"Bash", "command", "ls", true, false}, {"Bash", "command", "\xEF\xBF\xBD x", true, false}}},
  };
  // Each case gets its own directory, and the reader starts with an empty pending map on each
  // call, so the id "a" can be used again from case to case.
  for (const TranscriptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTestFile(dir.Path("t.jsonl"), c.text);
    auto calls = ClaudeActivity(dir.Path("t.jsonl"));
    // A read error here ends the whole test and leaves the later cases unrun, while a wrong list
    // below is noted and the loop goes on.
    ASSERT_TRUE(calls) << calls.error().Text();
    EXPECT_EQ(*calls, c.want);
  }
}

// payload is raw JSON. The "response_item" type matters: CodexActivity takes calls and outputs
// from such lines alone, and a patch_apply_end payload wrapped this way is ignored.
std::string CodexItem(const std::string& payload) {
  return R"({"timestamp":"2026-12-01T10:00:00Z","type":"response_item","payload":)" + payload + "}";
}
// input_json must be a JSON string with its quotes, which puts two layers of escapes on a script.
// Script text \\\"hi\\\" in a case becomes \"hi\" when the line is parsed, and codexExecCommands
// then turns it into "hi" with plain quotes. A name other than "exec" stops the script from being
// searched for commands.
std::string CodexExec(const std::string& id, const std::string& input_json, const std::string& name = "exec") {
  return CodexItem(R"({"type":"custom_tool_call","call_id":")" + id + R"(","name":")" + name +
                   R"(","input":)" + input_json + "}");
}
// output_json may be a string or a list of blocks, the two shapes CodexLine reads. A value such as
// 7 makes it reject the line, which leaves the call pending.
std::string CodexOutput(const std::string& id, const std::string& output_json) {
  return CodexItem(R"({"type":"custom_tool_call_output","call_id":")" + id + R"(","output":)" + output_json + "}");
}
// The arguments are JSON inside a JSON string, so they are parsed twice: once with the line, then
// by FunctionCallMeta. Inner quotes therefore need a backslash in the cases.
std::string CodexFunction(const std::string& id, const std::string& name, const std::string& arguments_json) {
  return CodexItem(R"({"type":"function_call","call_id":")" + id + R"(","name":")" + name +
                   R"(","arguments":)" + arguments_json + "}");
}
// The payload type decides how failure is judged: this one goes by an end event or the exit code
// in the text, whereas custom_tool_call_output goes by "Script error:" alone.
std::string CodexFunctionOutput(const std::string& id, const std::string& output_json) {
  return CodexItem(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" + output_json + "}");
}

// exit_code_json is pasted in raw so that a case can pass null, a quoted number or 1.0 as well as
// an integer. The "command" member is there for shape; the reader takes the command from the
// function call.
std::string CodexEnd(const std::string& id, const std::string& exit_code_json) {
  return R"({"type":"event_msg","payload":{"type":"exec_command_end","call_id":")" + id +
         R"(","command":["bash","-lc","x"],"exit_code":)" + exit_code_json + "}}";
}

// For shell calls the first reported code counts. Output "b" holds "Process exited with code 0"
// and further down "Exit code: 3", which is the command's own text; the pattern matches the
// earlier line, so the call succeeds. A code fails the call when it has a character other than "-"
// and "0": 101 does, 0 does not. Output "c" is the JSON form, read from metadata.exit_code.
TEST(CodexActivity, Transcripts) {
  // Holds no text that begins with "Script error:", so an exec call answered with it succeeds.
  const std::string kOk = R"([{"type":"input_text","text":"done"}])";
  // In the end-event case, "b" has its 0 stored before the output and so ignores the "code 1"
  // there. "a" is first reported as a success, then its row is changed by the later 2; that event
  // uses up the entry, so the final 0 has no effect. In the next case the event for "c" is stored
  // but a custom call never consults it, and the one for "d" comes before the call is pending and
  // is dropped.
  const TranscriptCase kCases[] = {
      {"escapes in a cmd string",
       Lines({CodexExec("a", R"js("tools.exec_command({cmd: \"echo \\\"hi\\\"\\tx\"})")js"), CodexOutput("a", kOk)}),
       {{"exec", "command", "echo \"hi\"\tx", true, false}}},
      {"two cmd strings share one outcome, quoted and bare keys",
       Lines({CodexExec("a", R"js("a({\"cmd\": \"pytest -q\"}); b({cmd:\"ls\"})")js"),
              CodexOutput("a", R"([{"text":"x"},{"text":"\n  Script error: boom"}])")}),
       {{"exec", "command", "pytest -q", false, true}, {"exec", "command", "ls", false, false}}},
      {"exec without a cmd string, another tool, and an output string",
       Lines({CodexExec("a", R"js("text(1)")js"), CodexExec("b", R"("*** Begin Patch")", "apply_patch"),
              CodexOutput("a", R"("Script error without colon")"), CodexOutput("b", R"("Script error: x")")}),
       {{"exec", "", "", true, false}, {"apply_patch", "", "", false, false}}},
      {"'Script error' without the colon succeeds",
       Lines({CodexExec("a", R"("{cmd: \"ls\"}")"), CodexOutput("a", R"([{"text":"Script error boom"}])")}),
       {{"exec", "command", "ls", true, false}}},
      {"a second call with the same id replaces the first",
       Lines({CodexExec("a", R"("{cmd: \"one\"}")"), CodexExec("a", R"("{cmd: \"two\"}")"), CodexOutput("a", kOk),
              CodexOutput("a", kOk)}),
       {{"exec", "command", "two", true, false}}},
      {"patch events, one call per file, with the event's success",
       Lines({R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":false,"changes":{"a.go":{},"b.go":null,"c.go":1}}})",
              R"({"type":"event_msg","payload":{"type":"patch_apply_end","changes":{"d.go":{}}}})",
              R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":true}})",
              R"({"type":"response_item","payload":{"type":"patch_apply_end","success":true,"changes":{"e.go":{}}}})"}),
       {{"apply_patch", "file", "a.go", false, false},
        {"apply_patch", "file", "b.go", false, false},
        {"apply_patch", "file", "c.go", false, false},
        {"apply_patch", "file", "d.go", false, false}}},
      {"shell function calls and their exit codes",
       Lines({CodexFunction("a", "shell_command", R"("{\"command\": \" cargo test \"}")"),
              CodexFunction("b", "exec_command", R"("{\"cmd\": \"make\"}")"),
              CodexFunction("c", "shell_command", R"("{\"command\": \"false\"}")"),
              CodexFunction("d", "update_plan", R"("{\"plan\": []}")"),
              CodexFunction("e", "shell", R"("{\"command\": [\"bash\", \"-lc\", \"ls\"]}")"),
              CodexFunction("f", "shell", R"("{\"command\": [\"go\", \"test\", \"./...\"]}")"),
              CodexFunctionOutput("a", R"("Exit code: 101\nOutput:\nerror")"),
              CodexFunctionOutput("b", R"("Chunk ID: 1\nProcess exited with code 0\nOutput:\nExit code: 3")"),
              CodexFunctionOutput("c", R"("{\"output\":\"\",\"metadata\":{\"exit_code\":1}}")"),
              CodexFunctionOutput("d", R"("Plan updated")"),
              CodexFunctionOutput("e", R"([{"type":"input_text","text":"Exit code: 0"}])"),
              CodexFunctionOutput("f", R"("Exit code: 0")")}),
       {{"shell_command", "command", "cargo test", false, true},
        {"exec_command", "command", "make", true, false},
        {"shell_command", "command", "false", false, false},
        {"update_plan", "", "", true, false},
        {"shell", "command", "ls", true, false},
        {"shell", "command", "go test ./...", true, true}}},
      {"lines of the wrong shape are skipped whole",
       Lines({CodexExec("a", R"("{cmd: \"ls\"}")"), CodexOutput("a", "7"), CodexOutput("a", R"([{"text":1}])"),
              CodexItem(R"({"type":"custom_tool_call_output","call_id":"a","output":[],"success":"no"})"),
              R"({"type":"response_item","payload":"x"})", R"({"type":1})", "{",
              R"({"type":"event_msg","payload":{"type":"patch_apply_end","changes":["a.go"]}})",
              CodexOutput("a", R"([null,{"type":"image"}])")}),
       {{"exec", "command", "ls", true, false}}},
      {"calls without output are not reported", Lines({CodexExec("a", R"("{cmd: \"ls\"}")")}), {}},
      {"an end event's exit code decides, before or after the output",
       Lines({CodexFunction("a", "exec_command", R"("{\"cmd\": \"go test ./...\"}")"),
              CodexFunction("b", "exec_command", R"("{\"cmd\": \"make\"}")"),
              CodexFunction("c", "exec_command", R"("{\"cmd\": \"make lint\"}")"),
              CodexEnd("b", "0"),
              CodexFunctionOutput("a", R"("Process running with session ID 1")"),
              CodexFunctionOutput("b", R"("Process exited with code 1")"),
              CodexFunctionOutput("c", R"("Process running with session ID 3")"),
              CodexEnd("a", "2"), CodexEnd("a", "0")}),
       {{"exec_command", "command", "go test ./...", false, true},
        {"exec_command", "command", "make", true, false},
        {"exec_command", "command", "make lint", true, false}}},
      {"end events that decide nothing",
       Lines({CodexFunction("a", "exec_command", R"("{\"cmd\": \"ls\"}")"),
              CodexFunction("b", "exec_command", R"("{\"cmd\": \"pwd\"}")"),
              CodexEnd("zz", "1"),  // no such call
              CodexEnd("a", "null"), CodexEnd("a", "\"1\""), CodexEnd("a", "1.0"),
              CodexFunctionOutput("a", R"("Exit code: 0")"),
              CodexExec("c", R"("{cmd: \"true\"}")"), CodexEnd("c", "1"), CodexOutput("c", kOk),
              // An event seen before its call was made is not carried over.
              CodexEnd("d", "1"), CodexFunction("d", "exec_command", R"("{\"cmd\": \"id\"}")"),
              CodexFunctionOutput("d", R"("Exit code: 0")"),
              // A call that reuses an answered id takes the later events.
              CodexEnd("b", "1"), CodexFunctionOutput("b", R"("Exit code: 0")"),
              CodexFunction("b", "exec_command", R"("{\"cmd\": \"pwd -P\"}")"), CodexEnd("b", "0"),
              CodexFunctionOutput("b", R"("Process running with session ID 5")")}),
       {{"exec_command", "command", "ls", true, false},
        {"exec", "command", "true", true, false},
        {"exec_command", "command", "id", true, false},
        {"exec_command", "command", "pwd", false, false},
        {"exec_command", "command", "pwd -P", true, false}}},
  };
  // The pending, ended and answered maps belong to one CodexActivity call, so ids repeated between
  // cases do not meet.
  for (const TranscriptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTestFile(dir.Path("t.jsonl"), c.text);
    auto calls = CodexActivity(dir.Path("t.jsonl"));
    ASSERT_TRUE(calls) << calls.error().Text();
    EXPECT_EQ(*calls, c.want);
  }
}

TEST(ActivityReaders, MissingFile) {
  TempDir dir;
  const std::string path = dir.Path("none.jsonl");
  // A function pointer carries no default arguments, so the partial pointer must be passed in the
  // call below.
  for (auto reader : {&ClaudeActivity, &CodexActivity}) {
    // Starts with one entry, so that finding it empty afterwards shows the reader replaced the
    // contents with its own empty list and did not merely leave them alone.
    std::vector<ToolCall> partial = {{"x", "", "", true, false}};
    auto calls = reader(path, &partial);
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().Text(), "open " + path + ": No such file or directory");
    EXPECT_TRUE(partial.empty());
  }
}

// An oversized line must cost no more than itself: reading goes on behind it, and a call made
// before it can still be answered after it.
TEST(ActivityReaders, LineOverLimitIsSkipped) {
  TempDir dir;
  // The wrapper around the padding adds ten characters, which puts the line just over the limit.
  // It is valid JSON, so its length is the one thing that sets it apart.
  const std::string huge = R"({"pad":")" + std::string(kMaxTranscriptLine, 'x') + R"("})";
  const std::string claude = dir.Path("claude.jsonl");
  WriteTestFile(claude, Lines({ClaudeUse("a", "Bash", R"({"command":"make build"})"), ClaudeResult("a"), huge,
                               ClaudeUse("b", "Bash", R"({"command":"make lint"})"), ClaudeResult("b")}));
  // Here the long line stands between the call and its output, so the pending entry has to survive
  // the skip.
  const std::string codex = dir.Path("codex.jsonl");
  WriteTestFile(codex, Lines({CodexExec("a", R"("{cmd: \"ls\"}")"), huge,
                              CodexOutput("a", R"([{"text":"ok"}])")}));

  auto calls = ClaudeActivity(claude);
  ASSERT_TRUE(calls) << calls.error().Text();
  EXPECT_EQ(calls->size(), 2u);
  EXPECT_EQ(lastObservedCommand({.Harness = "claude"}, {.SessionFile = claude}), "make lint");
  EXPECT_EQ(lastObservedCommand({.Harness = "codex"}, {.SessionFile = codex}), "ls");
}

// The pattern looks for a test runner anywhere in the text, not for proof that one is run, so
// "echo jest" counts as a test.
TEST(IsTestCommand, Patterns) {
  struct Case {
    const char* key;
    bool want;
  };
  // Word boundaries decide the near misses: "make test-unit" matches because "-" ends the word,
  // while "npm run tests" and "jester" run on with a letter. "go  test" fails on its second space,
  // since the pattern has exactly one, and "pyXtest" because the dot in py.test is literal.
  const Case kCases[] = {
      {"pytest -q", true},        {"GO TEST ./...", true},     {"npm run test", true},
      {"npm test", true},         {"make test-unit", true},    {"echo jest", true},
      {"python -m py.test", true}, {"cd x && cargo test", true}, {"ctest", true},
      {"gotest", false},          {"npm run tests", false},    {"jester", false},
      {"pyXtest", false},         {"go  test", false},          {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isTestCommand("command", c.key), c.want);
    // Kind is checked before the pattern, so a file path that happens to contain "pytest" is not a
    // test run.
    EXPECT_FALSE(isTestCommand("file", c.key));
    EXPECT_FALSE(isTestCommand("", c.key));
  }
}

// Unescaping comes before trimming: " ls \n" first turns its escape into a real line feed, which
// is then trimmed off with the spaces, leaving "ls".
TEST(CodexExecCommands, Matches) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // Escapes are resolved in one pass from the left, so \\n gives a backslash and the letter n, not
  // a line feed, and the unknown \x keeps its backslash. A backslash before a real line feed
  // matches neither branch of the pattern, because the dot does not take a line feed; that string
  // is passed over and the search goes on to "c".
  const Case kCases[] = {
      {"bare and spaced keys", R"js(x({cmd:"a"}); y({cmd :  "b"}))js", {"a", "b"}},
      {"quoted key", R"js(x({"cmd": "a b", "workdir": "."}))js", {"a b"}},
      {"escapes replaced once", R"({cmd: "p\"q\\n\n\tr\x"})", {"p\"q\\n\n\tr\\x"}},
      {"blank commands dropped, others trimmed", R"({cmd: "  "} {cmd: " ls \n"})", {"ls"}},
      {"escaped line feed ends no match", "{cmd: \"a\\\nb\"} {cmd: \"c\"}", {"c"}},
      {"case-sensitive", R"({CMD: "a"} {Cmd: "b"})", {}},
      {"unterminated", R"({cmd: "a)", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexExecCommands(c.input), c.want);
  }
}

// Covers the Claude-style rule for arguments, where an argv list under "command" gives nothing;
// joining such a list is done in FunctionCallMeta for Codex calls.
TEST(ToolCallMeta, Arguments) {
  struct Case {
    const char* raw;
    const char* kind;
    const char* key;
  };
  // A path keeps its spaces, since they can be part of a file name, while a command is trimmed.
  // Emptiness is tested before the trim, so a command of three spaces still has Kind "command",
  // with an empty Key. A file_path of the wrong type does not end the search: 3 is passed over and
  // "ls" is found.
  const Case kCases[] = {
      {R"({"file_path":"a/b.go","command":"x"})", "file", "a/b.go"},
      {R"({"file_path":" a ","command":"x"})", "file", " a "},
      {R"({"file_path":"","command":" go test \t"})", "command", "go test"},
      {R"({"command":"   "})", "command", ""},
      {R"({"file_path":3,"command":"ls"})", "command", "ls"},
      {R"({"command":["ls"]})", "", ""},
      {R"(["file_path"])", "", ""},
      {R"({"file_path":"x")", "", ""},
      {"", "", ""},
      {"null", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    auto [kind, key] = toolCallMeta(c.raw);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(key, c.key);
  }
}

TEST(Activity, ByHarness) {
  // Spelled out again instead of using kOpenCodeActivityError, so a change to the message shows up
  // here.
  const std::string kOpenCode =
      "tolvar: opencode tool-call activity has no verified source yet; check the message storage "
      "format against a live session first";
  const std::string kOpenCodeFile = kTranscripts + "/opencode/msg_fa449cdbd001.json";
  struct Case {
    const char* harness;
    std::string session_file;
    std::string want_error;  // "" when the read succeeds
    // Looked at when want_error is empty; the failing cases leave it at 0.
    size_t want_calls;
  };
  // Harness names are compared exactly, so "Claude" falls through to the OpenCode error although
  // its file is readable. With no session file, "opencode" fails earlier, in the search for the
  // transcript, and so gives the resolver's message instead of the reader's.
  const Case kCases[] = {
      {"claude", kClaudeFixture, "", 3},
      {"codex", kCodexFixture, "", 7},
      {"opencode", kOpenCodeFile, kOpenCode, 0},
      {"Claude", kClaudeFixture, kOpenCode, 0},
      {"opencode", "",
       "adapter: resolve session file: adapter: harness \"opencode\" has no session-file resolver; "
       "verify against a live session first (AUDIT.md Phase 1)",
       0},
      {"claude", kTranscripts + "/missing.jsonl",
       "open " + kTranscripts + "/missing.jsonl: No such file or directory", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.session_file);
    CLIAdapter a{.Harness = c.harness};
    Session s{.Worktree = "/srv/work/T1", .SessionFile = c.session_file};
    auto calls = Activity(Context::Background(), a, s);
    if (c.want_error.empty()) {
      ASSERT_TRUE(calls) << calls.error().Text();
      EXPECT_EQ(calls->size(), c.want_calls);
    } else {
      ASSERT_FALSE(calls);
      EXPECT_EQ(calls.error().Text(), c.want_error);
    }
  }
}

// With no SessionFile the transcript is looked up under HOME, in a directory named after the
// worktree with each "/" turned into "-": /srv/work/T1 gives -srv-work-T1.
TEST(Activity, ClaudeTranscriptFoundFromTheWorktree) {
  TempDir home;
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards old_home
  // serves just to tell whether HOME was set at all.
  const std::string saved = old_home ? old_home : "";
  // Changes the environment of the whole process, so no other thread may read or set it while this
  // test runs.
  setenv("HOME", home.path().c_str(), 1);
  std::string transcript = home.Path(".claude/projects/-srv-work-T1/s.jsonl");
  WriteTestFile(transcript,
                Lines({ClaudeUse("a", "Bash", R"({"command":"make"})"), ClaudeResult("a", R"(,"is_error":true)")}));
  // EXPECT, not ASSERT: a failure must still reach the lines below that restore HOME, or later
  // tests would run with a directory that is gone.
  EXPECT_EQ(lastObservedCommand({.Harness = "claude"}, {.Worktree = "/srv/work/T1"}), "make");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

// The search runs from the end of the list and stops at the first command that does not match the
// circular pattern, so kMake at the front is the answer once the calls after it are passed over.
TEST(LastObservedCommand, PassesOverCommandsThatTouchTheHandoffReport) {
  const ToolCall kMake{"Bash", "command", "make", false, false};
  auto command = [](const std::string& key) { return ToolCall{"exec_command", "command", key, true, false}; };
  struct Case {
    const char* name;
    std::vector<ToolCall> calls;
    std::string want;
  };
  // The edit of the report file is skipped for its Kind, without its Key being matched. When
  // nothing but report commands is left the result is "", the same value as for an unreadable
  // transcript.
  const std::vector<Case> kCases = {
      {"heredoc", {kMake, command("cat > .velmora-handoff-report.md <<'EOF'\nNEXT: x\nEOF")}, "make"},
      {"apply_patch through the shell",
       {kMake, command("apply_patch <<'PATCH'\n*** Begin Patch\n*** Add File: .velmora-handoff-report.md\n+NEXT: x\n"
                       "*** End Patch\nPATCH")},
       "make"},
      {"any letter case", {kMake, command("cat HANDOFF-REPORT.txt"), command("vi NOTES/Report.MD")}, "make"},
      {"only such commands", {command("cat .velmora-handoff-report.md")}, ""},
      {"a file call is no command", {kMake, {"Edit", "file", ".velmora-handoff-report.md", true, false}}, "make"},
      {"near misses are real work",
       {kMake, command("make report"), command("go test ./handoff/..."), command("cat reportXmd")}, "cat reportXmd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastCommandOf(c.calls), c.want);
  }
}

// An empty string stands for several outcomes here: no command in the transcript, a missing file,
// or a harness without a reader.
TEST(LastObservedCommand, LastCommandWhateverItsOutcome) {
  TempDir dir;
  const std::string files_only = dir.Path("files.jsonl");
  WriteTestFile(files_only, Lines({ClaudeUse("a", "Read", R"({"file_path":"x"})"), ClaudeResult("a")}));
  // The edit comes after the command, so the search has to step over a file call to reach "make".
  const std::string tail_file = dir.Path("tail.jsonl");
  WriteTestFile(tail_file, Lines({ClaudeUse("a", "Bash", R"({"command":"make"})"), ClaudeResult("a"),
                                  ClaudeUse("b", "Edit", R"({"file_path":"x"})"), ClaudeResult("b")}));
  struct Case {
    const char* harness;
    std::string file;
    const char* want;
  };
  // The reader is chosen by the harness name and not by what the file holds, so "opencode" yields
  // "" even for a readable Claude transcript.
  const Case kCases[] = {
      {"claude", kClaudeFixture, "go test ./..."},  // failed, still the last command
      {"codex", kCodexFixture, "make test"},
      {"claude", tail_file, "make"},
      {"claude", files_only, ""},
      {"claude", dir.Path("missing.jsonl"), ""},
      {"opencode", kClaudeFixture, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(lastObservedCommand({.Harness = c.harness}, {.SessionFile = c.file}), c.want);
  }
}

}  // namespace
}  // namespace velmora::harness
