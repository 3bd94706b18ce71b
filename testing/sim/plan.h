// What the simulated agents do and what must reach the remotes: per task,
// the scripted agent's steps (files written, commits made, and token counts
// that make it cross the rotation threshold the planned number of times)
// and the commits and files its delivered branch must hold. Plain values;
// safe across threads.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmora::sim {

inline constexpr const char* kProjects[] = {"alpha", "beta"};

struct TaskPlan {
  std::string id;       // "T-007"
  std::string project;  // one of kProjects
  int rotations = 1;    // times its agents fill the window before it is done
  std::vector<std::string> subjects;          // commit subjects the branch must hold
  std::map<std::string, std::string> files;   // path -> exact content at the tip
};

// T tasks, alternating projects, one or two rotations each.
std::vector<TaskPlan> PlanTasks(int count);

// The scenario file every scripted agent reads (one entry per task).
// Tokens are set so that an agent that starts at a segment's beginning ends
// the segment's commit below the worker's 0.75 of the window, then writes a
// file it leaves uncommitted and passes 0.8, where it stops: the worker asks
// for its handoff and the rotation commits that file on a scratch branch.
// The agent that picks the task up starts after the last commit and stays
// below the threshold until the next segment's commit.
std::string ScenarioJson(const std::vector<TaskPlan>& tasks, int step_delay_ms);

}  // namespace velmora::sim
