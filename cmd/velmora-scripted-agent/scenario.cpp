/*
 * Turns a JSON scenario, or built-in defaults, into a list of steps, and answers two questions
 * about that list: where to resume and what is left to report. A file is applied in two passes
 * over one Scenario, first the top level and then the entry for the current task, so later values
 * replace earlier ones. Placeholders are filled in while parsing, which means the checks, the
 * resume search and the report all see the final texts. Resuming depends on a commit step's text
 * being equal to the subject found in the history, so both must be built the same way on every
 * run.
 */
#include "cmd/velmora-scripted-agent/scenario.h"

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace velmora::scripted {

namespace {

// Each search continues after the inserted text, so a title that itself contains "{title}" is not
// expanded again and cannot loop forever. With task T-2, "{task}.txt" becomes "T-2.txt".
std::string Expand(std::string text, const TaskInfo& task) {
  auto replace = [&](std::string_view token, const std::string& with) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
      text.replace(at, token.size(), with);
    }
  };
  replace("{task}", task.id);
  replace("{title}", task.title);
  return text;
}

Result<Step> ParseStep(const json::Value& v, size_t index, const TaskInfo& task) {
  const std::string where = "scenario: step " + std::to_string(index + 1);
  if (!v.is_object()) return Fail(where + ": want an object");
  Step s;
  int actions = 0;
  // An absent key is not an error and leaves the field as it was, so a write step without "text"
  // writes an empty text.
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return Ok();
    if (!it->is_string()) return Fail(where + ": " + key + " must be a string");
    out = Expand(it->get<std::string>(), task);
    return Ok();
  };
  static const std::pair<const char*, Step::Kind> kActions[] = {
      {"say", Step::Kind::kSay},       {"write", Step::Kind::kWrite}, {"append", Step::Kind::kAppend},
      {"commit", Step::Kind::kCommit}, {"ask", Step::Kind::kAsk},     {"done", Step::Kind::kDone}};
  for (const auto& [key, kind] : kActions) {
    if (!v.contains(key)) continue;
    ++actions;
    s.kind = kind;
    if (kind == Step::Kind::kDone) continue;
    if (kind == Step::Kind::kWrite || kind == Step::Kind::kAppend) {
      VELMORA_TRY(str(key, s.path));
      VELMORA_TRY(str("text", s.text));
    } else {
      VELMORA_TRY(str(key, s.text));
    }
  }
  // Counted over all the keys rather than stopping at the first match, so {"say": "a", "done":
  // true} gives 2 and is refused instead of one action being silently dropped.
  if (actions != 1) return Fail(where + ": want exactly one of say, write, append, commit, ask, done");
  if ((s.kind == Step::Kind::kWrite || s.kind == Step::Kind::kAppend)) {
    // Tested on the expanded path, so an ID or title placed in it is checked too. Cleaning first
    // brings a climb hidden in the middle, as in "a/../../x", to the front.
    if (s.path.empty() || s.path[0] == '/' || CleanPath(s.path).rfind("..", 0) == 0) {
      return Fail(where + ": the path must stay inside the worktree");
    }
  }
  // Expansion has already happened, so a message of just "{title}" fails here for a task without a
  // title.
  if (s.kind == Step::Kind::kCommit && s.text.empty()) return Fail(where + ": a commit needs a message");
  if (auto it = v.find("tokens"); it != v.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) return Fail(where + ": tokens must be a count");
    s.tokens = it->get<int64_t>();
  }
  return s;
}

// Overwrites only the keys that are present, which is what lets a second call layer a task's entry
// over the top level. A failure can leave s partly changed; ParseScenario then returns the error
// and drops it.
Status Apply(const json::Value& v, Scenario& s, const TaskInfo& task) {
  if (!v.is_object()) return Fail("scenario: want an object");
  auto count = [&](const char* key, int64_t& out) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return Ok();
    if (!it->is_number_integer() || it->get<int64_t>() < 0) return Fail(std::string("scenario: ") + key + " must be a count");
    out = it->get<int64_t>();
    return Ok();
  };
  VELMORA_TRY(count("window", s.window));
  VELMORA_TRY(count("base_tokens", s.base_tokens));
  VELMORA_TRY(count("step_delay_ms", s.step_delay_ms));
  if (auto it = v.find("pause_above"); it != v.end()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() >= 1) {
      return Fail("scenario: pause_above must be a share of the window, from 0 up to 1");
    }
    s.pause_above = it->get<double>();
  }
  if (auto it = v.find("trust_dialog"); it != v.end()) {
    if (!it->is_boolean()) return Fail("scenario: trust_dialog must be true or false");
    s.trust_dialog = it->get<bool>();
  }
  if (auto it = v.find("report"); it != v.end()) {
    if (!it->is_string()) return Fail("scenario: report must be a string");
    s.report = Expand(it->get<std::string>(), task);
  }
  if (auto it = v.find("steps"); it != v.end()) {
    if (!it->is_array()) return Fail("scenario: steps must be a list");
    // A list replaces the earlier one as a whole. Without the clear, a task's steps would run
    // after the general ones.
    s.steps.clear();
    for (size_t i = 0; i < it->size(); ++i) {
      auto step = ParseStep((*it)[i], i, task);
      if (!step) return Fail(step.error());
      s.steps.push_back(*step);
    }
  }
  // The count check lets 0 through, which suits the other numbers but not the window, of which
  // pause_above is a share.
  if (s.window <= 0) return Fail("scenario: window must be positive");
  return Ok();
}

}  // namespace

TaskInfo ParseTaskFile(std::string_view task_md) {
  TaskInfo t;
  auto lines = Split(task_md, '\n');
  // "# Task " is seven characters long, and the rest of the line is the ID. A file that does not
  // start this way gives an empty ID.
  if (!lines.empty() && lines[0].rfind("# Task ", 0) == 0) t.id = std::string(TrimSpace(lines[0].substr(7)));
  // The title is looked for on the third line, after the blank one. A list item there means the
  // task has no title.
  if (lines.size() > 2 && !lines[2].empty() && lines[2].rfind("- ", 0) != 0) t.title = std::string(TrimSpace(lines[2]));
  return t;
}

Result<Scenario> ParseScenario(std::string_view text, const TaskInfo& task) {
  auto v = json::Parse(text);
  if (!v) return Fail(Wrap("scenario", v.error()));
  Scenario s;
  VELMORA_TRY(Apply(*v, s, task));
  if (auto tasks = v->find("tasks"); tasks != v->end()) {
    if (!tasks->is_object()) return Fail("scenario: tasks must map task IDs to scenarios");
    if (auto mine = tasks->find(task.id); mine != tasks->end()) VELMORA_TRY(Apply(*mine, s, task));
  }
  // Checked after both passes, so a file may keep its steps under "tasks" alone, as long as the
  // current task has an entry.
  if (s.steps.empty()) return Fail("scenario: no steps for task " + Quote(task.id));
  return s;
}

// The steps add 18000 tokens to the prompt in all, or 20000 with the question. The commit message
// depends only on the task's ID, so a restarted agent can find its own commit again.
Scenario DefaultScenario(const TaskInfo& task, const std::string& ask) {
  Scenario s;
  const std::string id = task.id.empty() ? "this task" : task.id;
  s.steps.push_back({Step::Kind::kSay, "Planning the work for " + id, "", 6000});
  s.steps.push_back({Step::Kind::kWrite, "Notes for " + id + (task.title.empty() ? "" : ": " + task.title) + "\n",
                     "NOTES.md", 8000});
  s.steps.push_back({Step::Kind::kCommit, "notes for " + id, "", 3000});
  if (!ask.empty()) s.steps.push_back({Step::Kind::kAsk, ask, "", 2000});
  s.steps.push_back({Step::Kind::kDone, "", "", 1000});
  return s;
}

size_t ResumeAt(const std::vector<Step>& steps, const std::vector<std::string>& subjects) {
  size_t at = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != Step::Kind::kCommit) continue;
    for (const auto& s : subjects) {
      // Later matches overwrite earlier ones, so the furthest commit step found decides, whatever
      // the order of the subjects. A commit at index 2 gives 3.
      if (s == steps[i].text) at = i + 1;
    }
  }
  return at;
}

std::string Describe(const Step& step) {
  std::string d;
  switch (step.kind) {
    case Step::Kind::kSay: d = step.text; break;
    case Step::Kind::kWrite: d = "write " + step.path; break;
    case Step::Kind::kAppend: d = "add to " + step.path; break;
    case Step::Kind::kCommit: d = "commit \"" + step.text + "\""; break;
    case Step::Kind::kAsk: d = "ask first: " + step.text; break;
    case Step::Kind::kDone: d = "mark the task done"; break;
  }
  // A line break in a step's text would split its plan item into two lines of the report.
  for (char& c : d) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Keeps 87 bytes and adds three dots, 90 in all.
  if (d.size() > 90) d = d.substr(0, 87) + "...";
  return d;
}

std::string BuildReport(const std::vector<Step>& steps, size_t next) {
  std::string r;
  if (next < steps.size()) {
    r += "NEXT: " + Describe(steps[next]) + "\n";
    r += "WHY: it is the next step of the plan\n";
  } else {
    r += "NEXT: check the work against TASK.md once more\n";
    r += "WHY: every planned step is done\n";
  }
  // Written as next + 1 rather than steps.size() - 1, which would wrap around for an empty list.
  // On the last step, NEXT names it and nothing remains.
  if (next + 1 >= steps.size()) {
    r += "REMAINING: NONE\n";
  } else {
    r += "REMAINING:\n";
    for (size_t i = next + 1; i < steps.size(); ++i) r += "- " + Describe(steps[i]) + "\n";
  }
  r += "DEAD ENDS: NONE\nOPEN Q: NONE\nLEARNED: NONE\n";
  return r;
}

}  // namespace velmora::scripted
