/*
 * Acts as a coding agent at a terminal by playing a list of steps, while really writing files and
 * making commits. Bytes from standard input become submitted lines in InputParser, and Run hands
 * each non-blank line to Turn, which plays steps from next_ until they run out or the token count
 * reaches the pause limit. Setup must succeed first, since it fills the scenario and opens the
 * transcript that each turn writes to. Turns share next_, tokens_ and handed_off_, and the agent
 * host is told "busy" before a turn and "idle" after it.
 */
#include "cmd/velmora-scripted-agent/agent.h"

#include <cstdio>
#include <memory>

#include "cmd/velmora-scripted-agent/scenario.h"
#include "cmd/velmora-scripted-agent/transcript.h"
#include "internal/git/git.h"
#include "internal/platform/environment.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/terminal.h"
#include "internal/platform/text.h"
#include "internal/tolvar/agent_status.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::scripted {

// --- input ---

void InputParser::Feed(std::string_view bytes) {
  // The parser's state outlives the call, so an escape sequence, a paste or a line split over two
  // reads is put together correctly.
  for (char c : bytes) {
    if (!escape_.empty()) {
      escape_ += c;
      // CSI (ESC [ ... final) and SS3 (ESC O x) sequences are taken whole;
      // ESC and any other character is dropped with it.
      if (escape_.size() == 2) {
        // The second byte is judged apart because '[' itself lies between '@' and '~' and would
        // otherwise pass for the final byte of its own sequence.
        if (c != '[' && c != 'O') escape_.clear();
      } else if (escape_[1] == 'O' || (c >= '@' && c <= '~')) {
        // These two mark the start and end of a bracketed paste; other complete sequences, such as
        // arrow keys, are dropped without effect.
        if (escape_ == "\x1b[200~") pasting_ = true;
        if (escape_ == "\x1b[201~") pasting_ = false;
        escape_.clear();
      } else if (escape_.size() > 16) {
        // Gives up on a sequence with no final byte after 17 bytes, so that stray input can't
        // swallow what is typed later.
        escape_.clear();
      }
      continue;
    }
    if (c == '\x1b') {
      escape_ = "\x1b";
    } else if (c == '\r' || c == '\n') {
      if (pasting_) {
        // A newline inside a paste belongs to the text: pasting "a", newline, "b" and then
        // pressing Enter submits one input of two lines.
        line_ += '\n';
        echo_ += "\r\n";
      } else {
        ready_.push_back(std::move(line_));
        // A moved-from string has no guaranteed content, so it is emptied before the next line
        // starts.
        line_.clear();
        echo_ += "\r\n";
      }
    } else if (c == '\x7f' || c == '\b') {
      if (!line_.empty() && !pasting_) {
        // One UTF-8 character back.
        while (line_.size() > 1 && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
        // The loop has removed the continuation bytes and this takes the lead byte: for C3 A9, A9
        // goes in the loop and C3 here.
        line_.pop_back();
        echo_ += "\b \b";
      }
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
      // Other control bytes are dropped. The unsigned comparison is what lets UTF-8 bytes from
      // 0x80 up through where char is signed.
      line_ += c;
      echo_ += c;
    }
  }
}

// Hands out one line per call, oldest first; lines that arrived in the same read wait their turn.
std::optional<std::string> InputParser::Next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return out;
}

// Empties the buffer as it returns it, so nothing is echoed twice.
std::string InputParser::Echo() {
  std::string out;
  out.swap(echo_);
  return out;
}

namespace {

constexpr const char* kAltScreenOn = "\x1b[?1049h\x1b[H\x1b[2J";
constexpr const char* kAltScreenOff = "\x1b[?1049l";
// Asks the terminal to wrap pasted text in the two markers that InputParser::Feed looks for.
constexpr const char* kBracketedPasteOn = "\x1b[?2004h";
// Serves two ends: a prompt that mentions this name is taken as a request for the report, and the
// report is written under it.
constexpr const char* kReportFile = ".velmora-handoff-report.md";

void Print(std::string_view text) {
  // Written by length and flushed at once, because prompts such as "> " have no newline and must
  // show before the next read blocks.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard input, key by key when it is a terminal.
class Console {
 public:
  Console() {
    if (IsTerminal(0)) {
      auto raw = RawTerminal::Enable(0);
      // If raw mode can't be enabled, raw_ stays null and input still works, but Read then leaves
      // out its own echo.
      if (raw) raw_ = std::move(*raw);
      Print(kBracketedPasteOn);
    }
  }
  // The next input submitted; "EOF" when input ended. Echoes what is typed
  // unless quiet (dialogs take single keys without showing them).
  Result<std::string> Read(bool quiet = false) {
    char buf[4096];
    for (;;) {
      // Lines already parsed are served before reading again; otherwise the second of two lines
      // from one read would wait for more input.
      if (auto line = parser_.Next()) return *line;
      auto n = ReadInput(Context::Background(), 0, buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail("EOF");
      parser_.Feed(std::string_view(buf, *n));
      // Taken from the parser even when quiet, so that keys typed in a dialog don't turn up later
      // at the ordinary prompt.
      std::string echo = parser_.Echo();
      if (raw_ && !quiet) Print(echo);
    }
  }

 private:
  std::unique_ptr<RawTerminal> raw_;
  InputParser parser_;
};

// Tells the agent host this agent's status; silent when there is no host.
class Reporter {
 public:
  Reporter(const std::string& socket, std::string name) : name_(std::move(name)) {
    // Without both a socket and a name there is no client, and each Report call does nothing.
    if (!socket.empty() && !name_.empty()) {
      client_ = std::make_unique<tolvar::Client>(socket);
      client_->Timeout = std::chrono::seconds(2);
    }
  }
  void Report(const char* status, uint64_t prompts) {
    if (!client_) return;
    // A host that is gone or slow must not stop the agent's work.
    (void)tolvar::ReportStatus(Context::Background(), *client_, name_, status, prompts);
  }

 private:
  std::string name_;
  std::unique_ptr<tolvar::Client> client_;
};

class Agent {
 public:
  explicit Agent(const AgentOptions& o) : opts_(o), reporter_(o.socket, o.name) {}

  // Returns 1 when setup fails or trust is refused, and 0 when input ends or can't be read.
  int Run() {
    if (auto st = Setup(); !st) {
      Print("velmora scripted agent: " + st.error().Text() + "\n");
      return 1;
    }
    Print("velmora scripted agent, playing " + opts_.harness + ", in " + cwd_ + "\n");
    Print("transcript: " + transcript_->path() + "\n");
    reporter_.Report("idle", prompts_);
    if (opts_.harness == "claude" && scenario_.trust_dialog && !opts_.no_trust_dialog && !Trust()) return 1;
    for (;;) {
      Print("\n> ");
      auto input = console_.Read();
      if (!input) return 0;
      const std::string text(TrimSpace(*input));
      if (text.empty()) continue;
      // Raised before "busy" is reported, so the "busy" and "idle" of one turn carry the same
      // count. Blank lines don't count as prompts.
      ++prompts_;
      reporter_.Report("busy", prompts_);
      Turn(text);
      reporter_.Report("idle", prompts_);
    }
  }

 private:
  Status Setup() {
    // The directory the pane started in, as the shell would name it.
    std::string pwd = GetEnv("PWD");
    auto here = AbsolutePath(".");
    if (!here) return Fail(here.error());
    cwd_ = *here;
    // PWD keeps the symlinked name the shell used, but it can be out of date. It is taken only
    // when device and inode match the current directory.
    if (!pwd.empty() && pwd[0] == '/') {
      auto a = StatFile(pwd), b = StatFile(".");
      if (a && b && a->dev == b->dev && a->ino == b->ino) cwd_ = CleanPath(pwd);
    }
    // The task file may be missing; task_ then keeps its defaults and setup goes on.
    auto task_md = ReadFile(JoinPath(cwd_, "TASK.md"), 1 << 20);
    if (task_md) task_ = ParseTaskFile(*task_md);
    if (!opts_.scenario_file.empty()) {
      auto text = ReadFile(opts_.scenario_file, 1 << 20);
      if (!text) return Fail(Wrap("scenario", text.error()));
      auto s = ParseScenario(*text, task_);
      if (!s) return Fail(s.error());
      scenario_ = *s;
    } else {
      scenario_ = DefaultScenario(task_, opts_.ask);
    }
    // Options are applied after the scenario is loaded, so they override both a scenario file and
    // the default one.
    if (opts_.step_delay_ms) scenario_.step_delay_ms = *opts_.step_delay_ms;
    if (opts_.window) scenario_.window = *opts_.window;
    if (opts_.pause_above) scenario_.pause_above = *opts_.pause_above;
    if (opts_.tokens_per_step) {
      for (auto& s : scenario_.steps) s.tokens = *opts_.tokens_per_step;
    }
    tokens_ = scenario_.base_tokens;
    auto branch =
        git::Run(Context::Background(), DefaultRunner(), cwd_, {"branch", "--show-current"}, git::kStdoutOnly);
    // Outside a repository, or when git fails, the branch is just empty and setup goes on.
    const std::string b = branch ? std::string(TrimSpace(*branch)) : "";
    auto t = OpenTranscript(opts_.harness, cwd_, b, scenario_.window, {GetEnv("HOME"), GetEnv("CODEX_HOME")});
    if (!t) return Fail(t.error());
    transcript_ = std::move(*t);
    return Ok();
  }

  // Claude's question whether the worktree may be trusted, on a screen of
  // its own that is gone once answered.
  bool Trust() {
    const std::string rule(58, '-');
    for (;;) {
      Print(std::string(kAltScreenOn) + " " + rule + "\r\n" + " Accessing workspace:\r\n\r\n " + cwd_ +
            "\r\n\r\n Do you trust the files in this folder?\r\n\r\n" +
            " > 1. Yes, proceed (Yes, I trust this folder)\r\n   2. No, exit\r\n " + rule + "\r\n");
      auto answer = console_.Read(/*quiet=*/true);
      Print(kAltScreenOff);
      // End of input counts as a refusal. A bare Enter accepts the highlighted choice, and an
      // answer that is neither choice draws the dialog again.
      if (!answer) return false;
      const std::string a(TrimSpace(*answer));
      if (a == "1" || a.empty()) return true;
      if (a == "2") {
        Print("Not trusted; exiting.\n");
        return false;
      }
    }
  }

  // A permission prompt that holds the turn until it is answered.
  bool Allowed(const std::string& question) {
    reporter_.Report("busy", prompts_);
    for (;;) {
      Print(std::string(kAltScreenOn) + " Permission required\r\n\r\n   " + question + "\r\n\r\n   Allow? [y/n] ");
      auto answer = console_.Read(/*quiet=*/true);
      Print(kAltScreenOff);
      if (!answer) return false;
      const std::string a = AsciiLower(TrimSpace(*answer));
      // Unlike in Trust, an empty answer decides nothing here and the question is asked again.
      if (a == "y" || a == "yes") return true;
      if (a == "n" || a == "no") return false;
    }
  }

  // Returns the total after the call, the total before it, and a figure that grows with the call:
  // from 10000, adding 3000 gives 13000, 10000 and 180.
  CallUsage Grow(int64_t by) {
    const int64_t before = tokens_;
    tokens_ += by;
    return CallUsage{tokens_, before, 120 + by / 50};
  }

  std::string Share() const {
    return std::to_string(static_cast<int>(100.0 * double(tokens_) / double(scenario_.window))) + "%";
  }

  void Say(const std::string& line) { Print("\u25cf " + line + "\n"); }

  void Call(const std::string& said, const ToolCall& tool, int64_t tokens) {
    // The tokens count even if the transcript can't be written; that failure is shown and the turn
    // goes on.
    auto usage = Grow(tokens);
    if (auto st = transcript_->Call(said, tool, usage); !st) Say("transcript: " + st.error().Text());
  }

  void Turn(const std::string& text) {
    if (auto st = transcript_->User(text); !st) Say("transcript: " + st.error().Text());
    // Counts a token per four bytes, so a prompt of 400 bytes adds 100.
    tokens_ += static_cast<int64_t>(text.size() / 4);
    // Comes before the other checks, so a report can be asked for on the very first prompt, and
    // again after the work was handed on.
    if (text.find(kReportFile) != std::string::npos) return Report();
    if (handed_off_) return Say("This session has handed its work on; start a new agent to go on.");
    if (!read_task_) {
      read_task_ = true;
      ToolCall read{ToolCall::Kind::kShell, "", "", "cat TASK.md", "", true};
      Say("Read TASK.md: task " + (task_.id.empty() ? "?" : task_.id) + (task_.title.empty() ? "" : ", " + task_.title));
      Call("Reading TASK.md", read, 3000);
      auto log = git::Run(Context::Background(), DefaultRunner(), cwd_, {"log", "--format=%s"},
                          {.output = git::Output::kStdout, .max_output = git::kMaxListing});
      if (log) {
        // Commit subjects show how far an earlier session got, so a new agent in the same worktree
        // doesn't repeat those steps.
        next_ = ResumeAt(scenario_.steps, Split(*log, '\n'));
        if (next_ > 0) {
          Say("Git history shows " + std::to_string(next_) + " of " + std::to_string(scenario_.steps.size()) +
              " steps done; going on from there");
        }
      }
    }
    if (next_ >= scenario_.steps.size()) return Say("Nothing left to do here.");
    while (next_ < scenario_.steps.size()) {
      (void)SleepFor(Context::Background(), std::chrono::milliseconds(scenario_.step_delay_ms));
      // next_ moves on before the step runs; the kAsk case relies on this to find the step it may
      // have to skip.
      const Step step = scenario_.steps[next_++];
      RunStep(step);
      // Tested after a step, so a further prompt above the limit still plays one step. With a
      // limit of 0.8 and a window of 200000 it stops at 160000 tokens; a limit of 0 turns pausing
      // off.
      if (next_ < scenario_.steps.size() && scenario_.pause_above > 0 &&
          double(tokens_) >= scenario_.pause_above * double(scenario_.window)) {
        Say("Context window " + Share() + " full; stopping here until asked to go on.");
        return;
      }
    }
  }

  void RunStep(const Step& step) {
    switch (step.kind) {
      case Step::Kind::kSay:
        Say(step.text);
        Call(step.text, {}, step.tokens);
        break;
      case Step::Kind::kWrite:
      case Step::Kind::kAppend: {
        const std::string path = JoinPath(cwd_, step.path);
        std::string content = step.text;
        // Appending rewrites the whole file, so the transcript too records the full new content
        // and not just the added part.
        if (step.kind == Step::Kind::kAppend && Exists(path)) content = ReadFile(path).value_or("") + step.text;
        Status st = MkdirAll(DirName(path));
        if (st) st = WriteFile(path, content);
        Say((step.kind == Step::Kind::kWrite ? "Write " : "Update ") + step.path + (st ? "" : ": " + st.error().Text()));
        Call("Writing " + step.path, {ToolCall::Kind::kWrite, path, content, "", "", bool(st)}, step.tokens);
        break;
      }
      case Step::Kind::kCommit: {
        ProcessResult failed;
        auto added = git::Run(Context::Background(), DefaultRunner(), cwd_, {"add", "-A"});
        // The commit is tried only if staging worked; otherwise the staging error is carried on as
        // the result.
        auto committed = added ? git::Run(Context::Background(), DefaultRunner(), cwd_,
                                          {"commit", "-q", "-m", step.text}, {.result_on_failure = &failed})
                               : Result<std::string>(std::unexpected(added.error()));
        const std::string out = committed ? *committed : failed.output;
        const bool ok = bool(committed);
        Say("git commit -m " + Quote(step.text) + (ok ? "" : ": " + std::string(TrimSpace(out))));
        Call("Committing", {ToolCall::Kind::kShell, "", "", "git add -A && git commit -m " + Quote(step.text), out, ok},
             step.tokens);
        break;
      }
      case Step::Kind::kAsk: {
        Say("Asking: " + step.text);
        const bool yes = Allowed(step.text);
        Say(std::string(yes ? "Allowed: " : "Denied: ") + step.text);
        Call(yes ? "Permission granted" : "Permission denied", {}, step.tokens);
        // A refusal skips just the one step after the question, and next_ passes over it as if it
        // had been played.
        if (!yes && next_ < scenario_.steps.size()) Say("Skipping: " + Describe(scenario_.steps[next_++]));
        break;
      }
      case Step::Kind::kDone: {
        Status st = MkdirAll(JoinPath(cwd_, ".velmora"));
        if (st) st = WriteFile(JoinPath(cwd_, ".velmora/done"), "");
        Say(st ? "Done: created .velmora/done" : "cannot mark done: " + st.error().Text());
        Call("Marking the task done", {ToolCall::Kind::kShell, "", "", "mkdir -p .velmora && touch .velmora/done", "", bool(st)},
             step.tokens);
        break;
      }
    }
    Print("  [context " + Share() + "]\n");
  }

  void Report() {
    // A report given by the scenario is used as it stands; otherwise one is built from the steps
    // and how far next_ has come.
    const std::string report = scenario_.report.empty() ? BuildReport(scenario_.steps, next_) : scenario_.report;
    const std::string path = JoinPath(cwd_, kReportFile);
    Status st = WriteFile(path, report);
    Say(st ? std::string("Wrote ") + kReportFile + ":" : "cannot write the report: " + st.error().Text());
    for (const auto& line : Split(report, '\n')) {
      if (!line.empty()) Print("    " + line + "\n");
    }
    Call("Writing the report", {ToolCall::Kind::kWrite, path, report, "", "", bool(st)}, 2000);
    // Set only if the file was written. After a failed write, later prompts go on with the steps
    // instead of being turned away.
    handed_off_ = bool(st);
  }

  AgentOptions opts_;
  Reporter reporter_;
  Console console_;
  std::string cwd_;
  TaskInfo task_;
  Scenario scenario_;
  std::unique_ptr<Transcript> transcript_;
  int64_t tokens_ = 0;
  uint64_t prompts_ = 0;
  // Index of the next step to play, from 0 to the number of steps; at that number nothing is left
  // to do.
  size_t next_ = 0;
  bool read_task_ = false;
  bool handed_off_ = false;
};

}  // namespace

int RunAgent(const AgentOptions& options) {
  Agent agent(options);
  return agent.Run();
}

}  // namespace velmora::scripted
