// The journal's line for a context window that fills: one each time a
// session's occupancy passes a quarter of the window (25, 50, 75, 100%),
// going up. Loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/worker/worker.h"

namespace velmora::daemon {

// Notes a measured occupancy (fraction of window tokens). Logs
// "task T-1: context window reached 50% (0.512 of 200000 tokens)" when it
// reaches a higher quarter than this session was last seen at; one that
// fell (the agent compacted its context) is remembered lower, silently, so
// that filling up again is told again.
void journalOccupancy(worker& w, const std::string& task_id, double fraction, int64_t window);

// Forgets the quarters of sessions that ended.
void forgetOccupancy(worker& w);

}  // namespace velmora::daemon
