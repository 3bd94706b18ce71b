// velmora-inspect status: what a worker is doing, from its state file and
// its agent host, for an operator at a terminal. It only reads: the state
// file, the transcripts, the worktrees' markers, and the agent host's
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

// The status as text: one block per session, then the worker's lines.
std::string RenderStatus(const Context& ctx, const StatusOptions& o, Time now);

// A context bar of width cells for fraction (0 to 1): "[#####-----]".
std::string Bar(double fraction, int width);

}  // namespace velmora::inspect
