// Draining a machine for maintenance (SIGUSR1, or `velmora-worker drain`):
// every agent is asked for its handoff report and every task is released
// with its handoff, through the rotation watch's own path, so that other
// machines pick the work up; a task leased meanwhile is released at once,
// without an agent; then the worker exits. A drain is not kept in the state
// file: a worker stopped while draining (SIGTERM) carries on from the state
// file when it starts again, and is drained again if it still must be.
// Loop thread, except drainRunning, which is the operator's side.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/pid_file.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// The handoff reason of a drained agent: the operator, not its context
// window, asked for the handoff.
inline constexpr const char* kDrainReason = "manual";

// Starts the drain. Logs "drain requested: every task is handed on, then the
// worker exits" the first time; a second request changes nothing.
void beginDrain(worker& w);
bool draining(const worker& w);

// While draining, the pass step in place of task start: every lease without
// a session is released at once, with the handoff it was leased with (and
// that document's anchor), and logged ("task T-3: released without an
// agent: the worker is draining"). A failure is logged ("publish release
// T-3: ...") and tried again on the next pass. A lease whose release the
// coordinator already took is not released again. Cost: per such lease one
// coordinator request, one more for a handoff document.
void handOnUnstarted(const Context& ctx, worker& w);

// Records that the coordinator took the task's release, draining or not: a
// drain that begins before its TaskReleased event arrives must not release
// it a second time, with the handoff it was leased with. Forgotten with the
// lease.
void noteReleased(worker& w, const std::string& task_id);

// After a pass: true once a drain holds nothing, no session and no lease
// but those given back. The given-back leases are then dropped and the state
// saved, and "drained: every task handed on; exiting" logged. False while
// not draining or while anything is held.
bool finishDrain(worker& w);

// Where the running worker keeps its process ID: beside its state file.
std::string pidFilePath(const std::string& state_path);

// Holds the worker's pid file, making the state file's directory (mode
// 0700) as a save would. Fails as PidFile::Hold, or with the directory's
// error. Cost: a few system calls.
[[nodiscard]] Result<PidFile> holdPidFile(const worker& w);

// `velmora-worker drain`: asks the worker that runs on the state file to
// drain (SIGUSR1, after checking that the process holding the pid file is a
// velmora-worker) and waits until it has exited, telling `say` what it
// asked and, every `every`, what the worker still holds when that changed.
// Succeeds when the worker exited holding nothing; fails when none runs,
// the process is another program, or the worker exited holding work (it was
// stopped: the next start carries that on). ctx ending stops the waiting,
// not the drain.
[[nodiscard]] Status drainRunning(const Context& ctx, const std::string& state_path,
                                  const std::function<void(const std::string&)>& say,
                                  Duration every = std::chrono::seconds(5));

}  // namespace velmora::daemon
