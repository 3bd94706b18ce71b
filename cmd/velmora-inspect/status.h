// velmora-inspect status: what a worker is doing, from its state file,
// its status file and its agent host, for an operator at a terminal. It
// only reads: the state file, the status file the running worker leaves
// beside it, the transcripts, the worktrees' markers, and the agent host's
// answers about each pane.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/timefmt.h"

namespace velmora::inspect {

struct StatusOptions {
  std::string state_path;  // the worker's state file
  std::string tolvar;      // the agent host's address; "" to leave it out
  std::string window;      // VELMORA_CONTEXT_WINDOW as the worker has it
};

// The status as text: one block per session (and per task the worker
// holds without one), then the agent host, the worker's health and the
// cursor. A status file that is missing, stale (written over a minute
// before now) or unreadable is left out, with one line that says why.
std::string RenderStatus(const Context& ctx, const StatusOptions& o, Time now);

// A context bar of width cells for fraction (0 to 1): "[#####-----]".
std::string Bar(double fraction, int width);

}  // namespace velmora::inspect
