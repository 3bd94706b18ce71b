// velmora-inspect: answers an operator's "why did this agent (not) rotate?"
// by running the worker's own readers on the files involved (transcripts,
// handoff reports, task records, handoff documents) and printing what the
// worker would have seen. It only reads.
//
// Exit status: 0 on success, 1 when the inspected input fails (the error
// text on standard error), 2 on a bad command line (the usage text on
// standard error).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/continuity/handoff.h"
#include "internal/continuity/task_file.h"
#include "internal/domain/task.h"
#include "cmd/velmora-inspect/status.h"
#include "internal/platform/args.h"
#include "internal/platform/signals.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/harness/activity.h"
#include "internal/harness/adapter.h"
#include "internal/harness/context_window.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/occupancy.h"
#include "internal/harness/transcript.h"
#include "internal/harness/usage_json.h"

namespace velmora::inspect {
namespace {

// Goes to standard output for help and to standard error after the reason for a bad command line.
// The text starts right behind the opening parenthesis so that no blank line comes first. A
// closing parenthesis directly followed by a double quote would end the literal early.
constexpr std::string_view kUsageText = R"(usage: velmora-inspect COMMAND [OPTIONS] [FILE]

Runs the worker's own readers on the files behind an agent's rotation and
prints what the worker would see.

Commands:
  usage --harness NAME FILE
      The token usage of the transcript's last model call, as one JSON line:
      cache_read_tokens, cache_write_tokens, consumed (the prompt tokens that
      count against the context window), input_tokens, output_tokens.
  occupancy --harness NAME --worktree DIR [--session-file FILE] [--window N]
      How the worker measures the session: the transcript it finds (FILE, or
      the harness's own search from DIR; for codex the newest rollout whose
      working directory is DIR), its usage, the context window (N, or
      VELMORA_CONTEXT_WINDOW, or the harness default) and the fraction in use.
  activity --harness NAME [--last-command] FILE
      One JSON line per answered tool call (name, kind, key, success,
      is_test); with --last-command only {"command": ...}, the last shell
      command that a handoff document would carry (commands that touch the
      handoff report are passed over).
  report FILE
      The handoff report (.velmora-handoff-report.md) as parsed, as JSON.
  task FILE
      The exact TASK.md bytes that a task record (JSON) renders to.
  handoff FILE
      "valid", or why the handoff document (JSON) is refused.
  status [--state FILE] [--tolvar ADDRESS] [--watch]
      What the worker is doing: per session its task, harness, pane, context
      window as a bar, whether the agent is busy, the lease time left, the
      step and the last command; from the worker's status file (FILE.status)
      the step the worker is in, the rotations and the last error of each
      task; then the agent host, the worker's heartbeat health and the
      cursor. FILE defaults to VELMORA_WORKER_STATE, ADDRESS to
      VELMORA_WORKER_TOLVAR; --watch redraws every 2 seconds until
      interrupted.

NAME is claude, codex or opencode. Options may also be written --name=value;
"--" ends the options; -h or --help prints this text.

Exit status: 0 success, 1 the input was refused or unreadable (the reason on
standard error), 2 bad command line.
)";

// A command line that cannot be run.
struct BadUsage {
  // Printed after "velmora-inspect: " and followed by the usage text, so it has no line break of
  // its own.
  std::string why;
};

// No value means the line is fine. Commands that read a FILE rely on this check when they take
// positional[0] without looking at the size.
std::optional<BadUsage> NeedOneFile(const Args& args) {
  if (args.positional.size() != 1) return BadUsage{"want exactly one FILE"};
  return std::nullopt;
}

// An empty value counts as missing, so an option that is present but blank is refused with the
// same words as one left out.
std::optional<BadUsage> NeedValue(const Args& args, const std::string& name) {
  auto value = args.Value(name);
  if (!value || value->empty()) return BadUsage{"--" + name + " is required"};
  return std::nullopt;
}

// Writes by length, so percent signs and zero bytes in file contents come out unchanged and the
// view needs no terminator.
void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Returns the exit status along with printing, which lets a command end with "return Failed(...)".
int Failed(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

// An empty list becomes null, not [].
json::Object ListOrNull(const std::vector<std::string>& list) { return json::StringListOrNull(list); }

int Usage(const Args& args) {
  // This variable does not hide the namespace of the same name: before "::" the compiler looks for
  // namespaces and types only.
  const std::string harness = args.Value("harness").value_or("");
  harness::UsageReaderFn reader = harness::UsageReaderFor(harness);
  // The harness is judged before the file is touched, so an unknown name gives this error even
  // when the file is missing as well.
  if (reader == nullptr) return Failed(Error("usage: harness " + Quote(harness) + " has no usage reader"));
  auto usage = reader(args.positional[0]);
  if (!usage) return Failed(usage.error());
  Print(json::Encode(harness::UsageJSON(*usage)) + "\n");
  return 0;
}

// The reading the worker takes from the transcript: the usage, and for
// Codex the window its rollout names.
Result<harness::TranscriptReading> ReadUsage(const std::string& harness, const std::string& path) {
  if (harness == "claude") return harness::ReadTranscript(harness::TranscriptFormat::kClaude, path);
  if (harness == "codex") return harness::ReadTranscript(harness::TranscriptFormat::kCodex, path);
  // Names other than claude and codex end up here. Occupancy has already turned away those without
  // a usage reader; a harness added to UsageReaderFor needs a branch above, or its file would be
  // read as OpenCode's.
  auto usage = harness::OpenCodeUsage(path);
  if (!usage) return Fail(usage.error());
  // OpenCodeUsage yields a usage and no window, so the window is passed on as 0.
  return harness::TranscriptReading{*usage, 0};
}

int Occupancy(const Args& args) {
  const std::string harness = args.Value("harness").value_or("");
  // The same order of checks, and the same texts, as the worker's
  // measurement.
  if (harness::UsageReaderFor(harness) == nullptr) return Failed(Error("adapter: usage reader required"));
  harness::CLIAdapter adapter;
  adapter.Harness = harness;
  tolvar::Session session;
  session.Harness = harness;
  session.Worktree = args.Value("worktree").value_or("");
  // Set only when given. Without it SessionTranscript has to find the file from the worktree, as
  // in the test where /srv/work/T1 leads to .claude/projects/-srv-work-T1.
  if (auto file = args.Value("session-file")) session.SessionFile = *file;

  auto found = harness::SessionTranscript(Context::Background(), adapter, session);
  if (!found) return Failed(found.error());
  const std::string& path = *found;
  auto reading = ReadUsage(harness, path);
  if (!reading) return Failed(Wrap("adapter: read usage from " + path, reading.error()));

  int64_t window = 0;
  // --window comes first and skips ContextWindow altogether, so neither the variable nor the
  // rollout is consulted. Main has already checked that the text is a whole number in range, which
  // is why the end of the parse is ignored here.
  if (auto given = args.Value("window")) {
    window = std::strtoll(given->c_str(), nullptr, 10);
  } else {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
    // result points into the environment and outlives that temporary.
    const char* setting = std::getenv(std::string(harness::kContextWindowEnv).c_str());
    auto w = harness::ContextWindow(harness, setting ? setting : "", reading->window);
    if (!w) return Failed(w.error());
    window = *w;
  }

  json::Object o;
  o["transcript"] = path;
  o["usage"] = harness::UsageJSON(reading->usage);
  o["window"] = window;
  // For 141206 tokens of 200000 this is 0.70603. Usage beyond the window gives 1, as the test with
  // 61000 of 50000 expects.
  o["fraction"] = harness::Fraction(reading->usage, window);
  Print(json::Encode(o) + "\n");
  return 0;
}

// The adapter and session carry just the harness name and the file. Since the file is named
// outright, no worktree is needed.
int Activity(const Args& args) {
  harness::CLIAdapter adapter;
  adapter.Harness = args.Value("harness").value_or("");
  tolvar::Session session;
  session.SessionFile = args.positional[0];
  auto calls = harness::Activity(Context::Background(), adapter, session);
  if (!calls) return Failed(calls.error());
  // The last command is chosen from the full list of calls, so both forms read the transcript the
  // same way and fail with the same errors.
  if (args.Has("last-command")) {
    json::Object o;
    o["command"] = harness::lastCommandOf(*calls);
    Print(json::Encode(o) + "\n");
    return 0;
  }
  for (const harness::ToolCall& c : *calls) {
    json::Object o;
    o["name"] = c.Name;
    o["kind"] = c.Kind;
    o["key"] = c.Key;
    o["success"] = c.Success;
    o["is_test"] = c.IsTest;
    Print(json::Encode(o) + "\n");
  }
  return 0;
}

int Report(const Args& args) {
  // Read as the worker reads it, so a report it would refuse is refused here.
  auto text = ReadRegularFile(args.positional[0], harness::kMaxHandoffReportBytes);
  if (!text) return Failed(text.error());
  auto answer = harness::parseHandoffAnswer(*text);
  if (!answer) return Failed(answer.error());
  json::Object o;
  o["action"] = answer->Action;
  o["remaining"] = ListOrNull(answer->Remaining);
  // Written out by hand because the entries are objects, but with the same rule as ListOrNull: no
  // entries gives null.
  if (answer->DeadEnds.empty()) {
    o["dead_ends"] = nullptr;
  } else {
    json::Object list = json::Object::array();
    for (const continuity::DeadEnd& d : answer->DeadEnds) {
      json::Object e;
      e["tried"] = d.Tried;
      e["why_failed"] = d.WhyFailed;
      list.push_back(std::move(e));
    }
    o["dead_ends"] = std::move(list);
  }
  o["open_questions"] = ListOrNull(answer->OpenQuestions);
  o["learned"] = ListOrNull(answer->Learned);
  Print(json::Encode(o) + "\n");
  return 0;
}

int Task(const Args& args) {
  auto text = ReadFile(args.positional[0]);
  if (!text) return Failed(text.error());
  auto value = json::Parse(*text);
  if (!value) return Failed(value.error());
  auto task = domain::DecodeTask(*value);
  if (!task) return Failed(task.error());
  Print(continuity::RenderTaskFile(*task));
  return 0;
}

int Handoff(const Args& args) {
  auto text = ReadFile(args.positional[0]);
  if (!text) return Failed(text.error());
  // Decode needs somewhere to put the document. Its contents are not used; the returned status is
  // the whole answer.
  continuity::Handoff h;
  Status st = continuity::Decode(*text, &h);
  if (!st) return Failed(st.error());
  Print("valid\n");
  return 0;
}

int StatusCommand(const Args& args) {
  StatusOptions o;
  // Turns an unset variable into an empty string, since building a std::string from a null pointer
  // is undefined.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The option wins over the variable.
  o.state_path = args.Value("state").value_or(env("VELMORA_WORKER_STATE"));
  o.tolvar = args.Value("tolvar").value_or(env("VELMORA_WORKER_TOLVAR"));
  o.window = env(std::string(harness::kContextWindowEnv).c_str());
  if (o.state_path.empty()) return Failed(Error("status: name the state file with --state or VELMORA_WORKER_STATE"));
  if (!args.Has("watch")) {
    Print(RenderStatus(Context::Background(), o, Time::NowUTC()));
    return 0;
  }
  // Must exist before the first frame is drawn. SIGINT or SIGTERM then ends its context, which
  // both the rendering and the sleep are given, and the command leaves with status 0.
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  do {
    // The escape codes move the cursor to the top left and clear the screen, so each frame
    // replaces the one before.
    Print("\x1b[H\x1b[2J" + RenderStatus(stop.context(), o, Time::NowUTC()));
    // The frame may still sit in the buffer, above all when output is a pipe; without the flush it
    // could appear after the pause or later.
    std::fflush(stdout);
  } while (SleepFor(stop.context(), std::chrono::seconds(2)));
  return 0;
}

// One row of the command table. Option names are written without dashes. Those in required must
// also be in with_value, since NeedValue asks for their value.
struct Command {
  std::string_view name;
  std::vector<std::string> with_value;
  std::vector<std::string> flags;
  std::vector<std::string> required;
  int (*run)(const Args&);
};

int Main(int argc, char** argv) {
  const Command kCommands[] = {
      {"usage", {"harness"}, {}, {"harness"}, Usage},
      {"occupancy", {"harness", "worktree", "session-file", "window"}, {}, {"harness", "worktree"}, Occupancy},
      {"activity", {"harness"}, {"last-command"}, {"harness"}, Activity},
      {"report", {}, {}, {}, Report},
      {"task", {}, {}, {}, Task},
      {"handoff", {}, {}, {}, Handoff},
      {"status", {"state", "tolvar"}, {"watch"}, {}, StatusCommand},
  };
  // The arguments after the command word. min keeps the start within argv: with argc 1 both ends
  // are argv + 1 and the list is empty.
  std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "velmora-inspect: %s\n%.*s", why.c_str(), int(kUsageText.size()), kUsageText.data());
    return 2;
  };
  if (argc < 2) return bad("no command");
  std::string_view word = argv[1];
  // Looks behind the command word before anything is checked, so "usage -h" prints the help
  // although --harness is missing.
  if (WantsHelp(rest)) word = "help";
  if (word == "-h" || word == "--help" || word == "-help" || word == "help") {
    Print(kUsageText);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (word != c.name) continue;
    Args args;
    if (auto err = ParseArgs(rest, {.with_value = c.with_value, .switches = c.flags}, &args)) return bad(err->why);
    for (const std::string& name : c.required) {
      if (auto err = NeedValue(args, name)) return bad(err->why);
    }
    // status and occupancy name their files through options, so a stray FILE gets a hint to the
    // right option. The other commands must have exactly one.
    if (c.name == "status") {
      if (!args.positional.empty()) return bad("status takes no FILE; name the state file with --state");
    } else if (c.name != "occupancy") {
      if (auto err = NeedOneFile(args)) return bad(err->why);
    } else if (!args.positional.empty()) {
      return bad("occupancy takes no FILE; name the transcript with --session-file");
    }
    if (auto given = args.Value("window")) {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // make a good number look bad.
      errno = 0;
      std::strtoll(given->c_str(), &end, 10);
      // "1e5" stops at the e and leaves *end non-zero. An empty text needs its own test, because
      // there end already points at the terminator.
      if (given->empty() || *end != '\0' || errno != 0) return bad("--window wants an integer");
    }
    return c.run(args);
  }
  return bad("unknown command " + Quote(word));
}

}  // namespace
}  // namespace velmora::inspect

int main(int argc, char** argv) { return velmora::inspect::Main(argc, argv); }
