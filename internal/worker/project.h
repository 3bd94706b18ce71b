// How one project's repository is worked on this machine: its base checkout,
// where its task worktrees go, the remote results are pushed to, and the
// default quality gate. Read once at start-up; plain data.
#pragma once

#include <string>

namespace velmora::daemon {

struct projectConfig {
  std::string Repo;
  std::string Root;  // "worktree_root"
  std::string Remote;
  std::string QualityGate;
};

}  // namespace velmora::daemon
