// What a scripted agent does: a list of steps, each one model call that may
// edit, commit, ask for permission or mark the task done, and the numbers
// that shape its transcript (context window, tokens per step) and its
// pacing. Read from a scenario file (JSON) or built from flags. Plain values
// and functions; safe across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velmora::scripted {

struct Step {
  enum class Kind { kSay, kWrite, kAppend, kCommit, kAsk, kDone };
  Kind kind = Kind::kSay;
  std::string text;  // what is said, written, asked, or the commit message
  std::string path;  // kWrite, kAppend: relative to the worktree
  int64_t tokens = 4000;  // how much this call grows the prompt
};

struct Scenario {
  int64_t window = 200000;     // the context window the transcript names
  int64_t base_tokens = 12000; // the prompt of the first call (instructions)
  // Once the prompt takes this share of the window the agent ends its turn
  // before its next step (a full context); 0: never.
  double pause_above = 0;
  int64_t step_delay_ms = 500;  // between steps, so that a person can follow
  bool trust_dialog = true;     // Claude asks whether the worktree is trusted
  std::vector<Step> steps;
  std::string report;  // the handoff report; "" builds one from the steps left
};

// The task an agent works on, from the TASK.md the worker wrote.
struct TaskInfo {
  std::string id;     // from "# Task <id>"
  std::string title;  // the paragraph after it, when there is one
};
TaskInfo ParseTaskFile(std::string_view task_md);

// Reads a scenario file:
//   {"window": 200000, "base_tokens": 12000, "pause_above": 0.8,
//    "step_delay_ms": 500, "trust_dialog": true, "report": "...",
//    "steps": [{"say": "..."}, {"write": "NOTES", "text": "hello\n"},
//              {"append": "NOTES", "text": "more\n"}, {"commit": "message"},
//              {"ask": "Push the branch?"}, {"done": true}],
//    "tasks": {"T-1": {...the same keys, for that task only...}}}
// Every step may carry "tokens". The entry of task_id under "tasks", when
// there is one, replaces the keys it names. "{task}" and "{title}" in texts
// and paths stand for the task's ID and title. Fails with "scenario: ..."
// naming the fault.
[[nodiscard]] Result<Scenario> ParseScenario(std::string_view text, const TaskInfo& task);

// Without a file: note the task in NOTES.md, commit it, ask first when ask
// is not empty, and mark the task done.
Scenario DefaultScenario(const TaskInfo& task, const std::string& ask);

// Where an agent that finds these commit subjects in its branch's history
// goes on: just after the last step whose commit is there, else at 0.
size_t ResumeAt(const std::vector<Step>& steps, const std::vector<std::string>& subjects);

// One line that names a step, as a plan item.
std::string Describe(const Step& step);

// The handoff report of an agent whose next step is steps[next]: the next
// step, the rest as remaining work, nothing failed, asked or learned.
std::string BuildReport(const std::vector<Step>& steps, size_t next);

}  // namespace velmora::scripted
