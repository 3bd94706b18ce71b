// What the first task would otherwise find out the hard way, checked at
// start-up and by `velmora-worker check`: the programs the worker runs, each
// project's base checkout, remote and git identity, the agent host and the
// coordinator. Each finding is one line naming what it is about.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/velmora-worker/config.h"
#include "internal/platform/context.h"
#include "internal/platform/process.h"

namespace velmora::daemon {

struct Finding {
  bool ok = false;
  std::string what;  // "git on the PATH", "project \"a\": git identity"
  std::string why;   // the problem, or what was found
};

// The checks of the machine for settings s, in a fixed order. `reachable`
// says whether to ask the agent host and the remotes too (slow and not
// needed for start-up to go on). Cost: a few git processes per project,
// and with reachable one ls-remote per project and one agent host ping.
std::vector<Finding> CheckMachine(const Context& ctx, const Settings& s, const std::string& tolvar_address,
                                  bool reachable, const Runner& runner = DefaultRunner());

// The configuration table of --help.
extern const char* const kConfigurationHelp;

}  // namespace velmora::daemon
