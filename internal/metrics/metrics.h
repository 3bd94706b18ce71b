// The worker's metrics: counters and histograms that steps add to as things
// happen, and gauges that the loop replaces after each pass from the
// worker's records. Scraped by the metrics server (server.h) on its own
// threads, which only read: every method here, and Text(), takes the one
// lock of the set, so a scrape sees a pass's gauges whole, never half
// replaced. Safe to use from any thread.
//
// Label values come from outside (task IDs): they are redacted, made valid
// UTF-8 and cut to kMaxLabelBytes; series per task exist only for the tasks
// the last Publish named, at most kMaxTaskSeries of them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/timefmt.h"

namespace prometheus {
class Collectable;
}  // namespace prometheus

namespace velmora::metrics {

inline constexpr size_t kMaxLabelBytes = 128;
inline constexpr size_t kMaxTaskSeries = 1000;

// Every name starts with this.
inline constexpr std::string_view kPrefix = "velmora_worker_";

// What the loop knows after a pass, replacing what the last one said.
struct Snapshot {
  // Sessions by (harness, state).
  std::map<std::pair<std::string, std::string>, int64_t> sessions;
  // The tasks that have a session: occupancy is kept for these only.
  std::set<std::string> sessionTasks;
  // Seconds until each held lease ends (negative once it has).
  std::map<std::string, double> leaseSecondsLeft;
  // Whether the agent host answered this pass's check; nullopt when none was made.
  std::optional<bool> agentHostReachable;
};

class WorkerMetrics {
 public:
  WorkerMetrics();
  ~WorkerMetrics();
  WorkerMetrics(const WorkerMetrics&) = delete;
  WorkerMetrics& operator=(const WorkerMetrics&) = delete;

  // One poll pass ended (ok: it returned no error) at wall time `ended`.
  void PassFinished(Duration took, bool ok, Time ended);
  // A task's step failed on this pass; step is one of the worker's own names.
  void StepFailed(std::string_view step);
  // The coordinator took a release with a handoff.
  void Rotated();
  // The coordinator took a completion.
  void Delivered();
  // A quality gate ended: passed, or failed (a non-zero exit, a kill, the time limit).
  void GateFinished(Duration took, bool passed);
  // One coordinator request ended; route is the path pattern without IDs,
  // failed means no answer or a status outside 2xx.
  void CoordinatorRequest(std::string_view route, Duration took, bool failed);
  // How full the session's context window was at its last measurement, 0..1.
  void SetOccupancy(std::string_view task_id, double fraction);
  // Replaces every gauge with what s says; per-task series of tasks s no
  // longer names are removed.
  void Publish(const Snapshot& s);

  // The exposition text of every series, as /metrics serves it.
  std::string Text() const;
  // What the server registers: the same series, collected under the lock.
  std::shared_ptr<prometheus::Collectable> Collectable() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A label value made safe: secrets redacted, invalid UTF-8 as U+FFFD, cut
// at a character to at most kMaxLabelBytes. Escaping is the serializer's.
std::string LabelValue(std::string_view raw);

}  // namespace velmora::metrics
