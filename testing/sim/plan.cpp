#include "testing/sim/plan.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace velmora::sim {

namespace {

using json = nlohmann::json;

// What a fresh agent's prompt holds before its first step: the scripted
// agent's instructions (12000), reading TASK.md (3000) and the start or
// pickup prompt itself.
constexpr int64_t kStartTokens = 16500;
constexpr int64_t kStepTokens = 10000;
constexpr int64_t kLooseTokens = 30000;     // the step that crosses 0.8
constexpr int64_t kAfterCommit = 140000;    // 0.70 of the window: below the worker's 0.75

std::string PartPath(const std::string& task, int k) { return task + "/part-" + std::to_string(k) + ".txt"; }
std::string LoosePath(const std::string& task, int k) { return task + "/loose-" + std::to_string(k) + ".txt"; }
std::string PartText(const std::string& task, int k) { return "part " + std::to_string(k) + " of " + task + "\n"; }
std::string LooseText(const std::string& task, int k) { return "loose " + std::to_string(k) + " of " + task + "\n"; }
std::string Subject(const std::string& task, int k) { return task + ": part " + std::to_string(k); }

}  // namespace

std::vector<TaskPlan> PlanTasks(int count) {
  std::vector<TaskPlan> out;
  for (int i = 1; i <= count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "T-%03d", i);
    TaskPlan t;
    t.id = id;
    t.project = kProjects[(i - 1) % 2];
    t.rotations = i % 3 == 0 ? 2 : 1;
    for (int k = 0; k <= t.rotations; ++k) {
      t.subjects.push_back(Subject(t.id, k));
      t.files[PartPath(t.id, k)] = PartText(t.id, k);
      if (k < t.rotations) t.files[LoosePath(t.id, k)] = LooseText(t.id, k);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string ScenarioJson(const std::vector<TaskPlan>& tasks, int step_delay_ms) {
  json per_task = json::object();
  for (const TaskPlan& t : tasks) {
    json steps = json::array();
    for (int k = 0; k <= t.rotations; ++k) {
      // The agent that takes a segment after the first over resumes after
      // the last commit: it writes the file its predecessor left
      // uncommitted again (the same bytes) before the segment begins.
      const int64_t before = kStartTokens + (k > 0 ? kLooseTokens : 0);
      steps.push_back({{"write", PartPath(t.id, k)}, {"text", PartText(t.id, k)}, {"tokens", kStepTokens}});
      steps.push_back({{"say", "Reading around part " + std::to_string(k)},
                       {"tokens", kAfterCommit - before - 2 * kStepTokens}});
      steps.push_back({{"commit", Subject(t.id, k)}, {"tokens", kStepTokens}});
      if (k < t.rotations) {
        steps.push_back({{"write", LoosePath(t.id, k)}, {"text", LooseText(t.id, k)}, {"tokens", kLooseTokens}});
      }
    }
    steps.push_back({{"done", true}});
    per_task[t.id] = {{"steps", steps}};
  }
  json scenario = {{"window", 200000},        {"pause_above", 0.8},       {"step_delay_ms", step_delay_ms},
                   {"steps", json::array({json{{"done", true}}})},
                   {"tasks", per_task}};
  return scenario.dump();
}

}  // namespace velmora::sim
