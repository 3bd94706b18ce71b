// The worker daemon's record, split by lifetime: what is persisted in the
// state file, what this process remembers until it exits, what start-up
// settled, and the services injected into every step. Created once at
// start-up (NewWorker) and used by reference by every step of the loop until
// the process exits. Everything in it runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/task.h"
#include "internal/federation/client.h"
#include "internal/federation/records.h"
#include "internal/harness/adapter.h"
#include "internal/harness/transcript.h"
#include "internal/harness/usage_cache.h"
#include "internal/metrics/metrics.h"
#include "internal/platform/path_watch.h"
#include "internal/platform/process.h"
#include "internal/platform/timefmt.h"
#include "internal/tolvar/agent.h"
#include "internal/tolvar/prompt.h"
#include "internal/tolvar/session.h"
#include "internal/tolvar/tolvar.h"
#include "internal/worker/listed_prints.h"
#include "internal/worker/project.h"
#include "internal/worker/repeat_log.h"
#include "internal/worker/repo_locks.h"
#include "internal/worker/tracked_map.h"

namespace velmora::daemon {

class StepRunner;

using TaskCache = TrackedMap<domain::Task, domain::Identical>;

inline constexpr Duration kDefaultGateTimeout = std::chrono::minutes(30);

// The worker's own record of a lease it holds.
struct lease {
  std::string HandoffRef;
  int64_t Version = 0;
  Time Until;
  friend bool operator==(const lease&, const lease&) = default;
};

// What the state file holds: a restarted worker carries on from it with the
// same panes and leases.
struct persistedRecord {
  uint64_t cursor = 0;
  // Every task ever seen, which may be a hundred thousand: the map knows
  // whether it changed, so that a pass that changed none writes none again.
  TaskCache tasks;
  std::map<std::string, tolvar::Session> sessions;
  std::map<std::string, lease> leases;
};

inline constexpr Duration kDefaultHandoffWait = std::chrono::minutes(10);

// What start-up settled; steps read it and never change it.
struct workerSettings {
  std::string harnessID;
  std::string harness;
  // Every git command of a task uses its own project's settings (project()),
  // never the default project's.
  std::map<std::string, projectConfig> projects;
  std::string statePath;
  double hard = 0.75;
  // How long a requested handoff report may take (VELMORA_HANDOFF_WAIT)
  // before the task is released without one.
  Duration handoffWait = kDefaultHandoffWait;
  // VELMORA_CONTEXT_WINDOW as given ("" when unset); checked at start-up.
  std::string contextWindow;
  // How long a quality gate may run (VELMORA_GATE_TIMEOUT); past it, its
  // whole process group is killed and the gate counts as failed.
  Duration gateTimeout = kDefaultGateTimeout;
  // VELMORA_KEEP_WORKTREES=1: worktrees and branches stay after a task, for debugging.
  bool keepWorktrees = false;
  federation::Worker registration;
};

// The outside world as the steps reach it; tests replace any of it.
struct workerServices {
  federation::Client api;
  tolvar::Client* tolvar = nullptr;  // owned by the process entry
  // git and the other programs the worker runs.
  const Runner* runner = &DefaultRunner();
  // "Now" of lease renewal; tests fix it to probe the renewal window.
  const WallClock* wallClock = &SystemWallClock();
  // Waiting times of agent start and prompt delivery; tests shorten them.
  tolvar::StartTimings startTimings;
  tolvar::PromptTimings promptTimings;
  // Runs slow steps beside the loop (task_step.h); null runs them in the pass.
  StepRunner* steps = nullptr;
  // An HTTP client for a step beside the loop (the api's serves one thread).
  std::function<std::shared_ptr<HttpClient>()> stepHTTP;
  // Set on a step's own worker: what save() does instead of writing.
  std::function<Status()> save;
  // Shared by the loop and every step: git in a base checkout runs one at a time.
  std::shared_ptr<RepoLocks> repoLocks = std::make_shared<RepoLocks>();
  // What the metrics endpoint serves; null when it is off (metrics.h).
  std::shared_ptr<metrics::WorkerMetrics> metrics;
};

// What the agent host says of a session's pane (panes.h).
enum class paneState {
  kHeld,     // the pane runs the session's agent in its worktree
  kGone,     // the session has no pane (any more): nothing may act on it
  kUnknown,  // the agent host could not say; nothing may act on it this pass
};

// What this process remembers between passes and forgets when it exits:
// caches that save work, and the last error for the heartbeat.
struct workerCache {
  // The one incremental reader of every session's transcript: occupancy is
  // measured on every pass, and a transcript grows to gigabytes.
  std::shared_ptr<harness::UsageCache> usage = std::make_shared<harness::UsageCache>();
  // Where each session's transcript was last found, by task ID.
  harness::TranscriptMemory transcripts;

  // The last capture published of each session, by task ID: a pane whose
  // text is unchanged is published again only once that one is old, so that
  // an agent at rest costs a pane read, not a coordinator request.
  struct publishedCapture {
    std::string PaneID;
    size_t TextHash = 0;
    Time At;  // wall clock
  };
  std::map<std::string, publishedCapture> publishedCaptures;

  std::string lastError;
  Time lastErrorAt;
  // The last unusable handoff report seen, by task ID (its hash): one seen
  // unchanged on the next pass is no longer being written, and is rejected.
  std::map<std::string, std::string> badReports;
  // Leases renewed by this process, by task ID: held at least until then.
  std::map<std::string, Time> renewedUntil;
  // Passes in a row on which a task's step failed, by (task ID, step).
  std::map<std::pair<std::string, std::string>, int> stepFailures;
  // The failures that repeat, as the journal has told them (the
  // coordinator, the agent host, each task's steps).
  RepeatLog journal;
  // The last quarter of its context window (1 to 4) each session was seen
  // past, by task ID.
  std::map<std::string, int> occupancyQuarters;

  // What the status file tells an operator (status_file.h). The last step
  // failure of each task, by task ID, redacted and cut:
  struct taskError {
    std::string step;
    std::string text;
    Time at;  // UTC
    friend bool operator==(const taskError&, const taskError&) = default;
  };
  std::map<std::string, taskError> taskErrors;
  // The handoffs each task has been through, as far as this process saw:
  // the distinct documents it was leased with or released with (a handoff
  // document carries no count of its own). By task ID, kept after the task
  // ends here, since it may come back.
  struct rotationCount {
    int64_t count = 0;
    std::vector<std::string> recent;  // the last few references counted
  };
  std::map<std::string, rotationCount> rotations;
  // The heartbeat as the loop last sent it.
  struct heartbeatHealth {
    Time sentAt;
    bool ok = false;
    int64_t failuresInARow = 0;
    Time since;         // the first heartbeat of the current run of successes or failures
    std::string error;  // the last failure, while failing
    std::string agentHost = "unknown";
    Time agentHostSince;
  } heartbeat;
  // The status file's last write: its content without the times, when, and
  // the last write error logged.
  struct statusWrite {
    std::string content;
    Time at;
    std::string failure;
  } lastStatus;

  // What the last save wrote, and the file it left: a pass whose state is
  // unchanged and whose file is still that file encodes and writes nothing.
  // The tasks are known unchanged by their change count; the cursor,
  // sessions and leases, few and changed in place by every step, by a copy
  // of what was written.
  struct savedFile {
    bool written = false;
    uint64_t taskChanges = 0;
    uint64_t cursor = 0;
    std::map<std::string, tolvar::Session> sessions;
    std::map<std::string, lease> leases;
    uint64_t dev = 0, ino = 0, size = 0;
    Time modTime;
    uint64_t encodes = 0;  // whole states encoded, for tests and benchmarks
  } lastSave;
  // The task list as the last reading saw it (see ListedPrints). While the
  // cached tasks have not changed since (tasks.changes() == listedAt), a task
  // listed again with the same text is the cached one and is neither
  // decoded nor compared: a quiet pass over a large list costs a scan.
  ListedPrints listed;
  uint64_t listedAt = 0;
  bool listedValid = false;

  // Remote controls: the commands whose answer this worker typed into a pane,
  // or may have typed, so that a command the coordinator lists again (its
  // resolution was lost, or the worker was killed before sending it) is never
  // typed twice. Written beside the state file (statePath + ".commands")
  // before each input is sent; an entry goes once the coordinator has
  // accepted its resolution and stopped listing it, or when it is old (a
  // list that misses it once proves nothing).
  struct typedCommand {
    std::string ID;
    bool Delivered = false;  // the agent host took the input
    std::string Note;        // why delivery is uncertain, when it is
    bool Resolved = false;   // the coordinator accepted the resolution
    Time At;                 // when the input went out (UTC)
  };
  std::vector<typedCommand> typedCommands;
  bool typedCommandsLoaded = false;

  // The agent host's last answer for each session's pane, by task ID
  // (panes.h): at most one pane.get per pane per pass, shared by every step
  // that reads, types or closes, and trusted by later passes for as long as
  // the pane shows what it showed when asked.
  struct paneAnswer {
    std::string paneID;  // the pane asked about
    paneState state = paneState::kUnknown;
    std::string why;     // what the agent host said, when not kHeld
    uint64_t pass = 0;   // the pass that asked (panePass)
    Time at;             // when (wall clock)
    std::optional<size_t> text;  // the hash of what the pane showed then, once read
  };
  std::map<std::string, paneAnswer> paneAnswers;
  uint64_t panePass = 0;
  // The last read of each session's pane, by task ID (captures.h): a pane
  // that shows the same text read after read is read less and less often.
  struct paneReading {
    std::string paneID;
    size_t text = 0;     // its hash
    Time at;             // wall clock
    uint64_t pass = 0;   // panePass of the read
    int still = 0;       // reads in a row since the text last changed
    bool due = false;    // something happened in the pane: read it at the next pass
  };
  std::map<std::string, paneReading> paneReadings;
  // The agent host's socket as the last health check found it: another
  // file there is another host, which numbers its panes afresh.
  struct hostSocket {
    bool known = false;
    uint64_t dev = 0, ino = 0;
    Time made;  // its status change time: an inode number may be used again
  } agentHostSocket;

  // Wakes the loop when a session's worktree changes (worktree_watch.h);
  // null when the system gives none.
  std::shared_ptr<PathWatch> pathWatch;
  struct watchedWorktree {
    std::string dir;
    PathWatch::Handle root = PathWatch::kNoHandle;
    PathWatch::Handle marker = PathWatch::kNoHandle;  // its .velmora/
    // Whether to try watching a .velmora/ that was not there: at first, and
    // after the root's watch saw a change (its creation is one).
    bool markerDue = true;
    bool markerAbsent = false;  // the last try found no .velmora/ at all
    // The last look at the worktree that found neither a done marker nor a
    // handoff report, with the watches' change counts then.
    struct look {
      bool empty = false;
      Time at;  // wall clock
      uint64_t rootChanges = 0, markerChanges = 0;
    } lastLook;
  };
  std::map<std::string, watchedWorktree> watchedWorktrees;  // by task ID

  // A drain (drain.h) lives as long as the process: a restarted worker
  // takes tasks again until it is drained again.
  struct drainState {
    bool active = false;
    // The tasks whose release the coordinator took, until their lease goes,
    // with the version of the lease given back: one of another version is new.
    std::map<std::string, int64_t> released;
  } drain;
};

struct worker {
  using typedCommand = workerCache::typedCommand;

  workerSettings settings;
  workerServices services;
  persistedRecord state;
  workerCache cache;
};

// The adapter the pane-reading steps use: the worker's agent host client and
// harness, nothing else.
inline harness::CLIAdapter paneReader(const worker& w) {
  return harness::CLIAdapter{.Client = w.services.tolvar, .Harness = w.settings.harness};
}

}  // namespace velmora::daemon
