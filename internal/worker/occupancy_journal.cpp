/*
 * Keeps the last seen quarter per task in the worker's cache and logs only a rise above it.
 */
#include "internal/worker/occupancy_journal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/platform/log.h"

namespace velmora::daemon {

void journalOccupancy(worker& w, const std::string& task_id, double fraction, int64_t window) {
  // NaN and negative readings count as empty; past full as full.
  const int quarter = fraction >= 0 ? static_cast<int>(std::floor(std::min(fraction, 1.0) * 4)) : 0;
  // A task not seen before starts at 0, so a first reading below 25% logs nothing, while 0.8 gives
  // quarter 3 and logs 75%.
  int& last = w.cache.occupancyQuarters[task_id];
  const bool higher = quarter > last;
  // Stored before the early return, so that a fall lowers the mark too.
  last = quarter;
  if (!higher) return;
  char occupied[32];
  std::snprintf(occupied, sizeof occupied, "%.3f", fraction);
  Log("task " + task_id + ": context window reached " + std::to_string(quarter * 25) + "% (" + occupied + " of " +
      std::to_string(window) + " tokens)");
}

void forgetOccupancy(worker& w) {
  std::erase_if(w.cache.occupancyQuarters, [&](const auto& e) { return w.state.sessions.count(e.first) == 0; });
}

}  // namespace velmora::daemon
