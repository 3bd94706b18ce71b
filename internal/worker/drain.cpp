/*
 * Empties a worker of its tasks so that it can exit, and lets another process request that and
 * wait for it. Inside the worker a flag starts the drain, handOnUnstarted then releases the leases
 * that have no session, and finishDrain says when nothing is left. They share a map from task to
 * the lease version given back, which noteReleased fills too. From outside, drainRunning finds the
 * worker through the pid file beside its state file, signals it, and follows its progress by
 * reading that state file until the process exits.
 */
#include "internal/worker/drain.h"

#include <signal.h>

#include "internal/continuity/handoff.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/pid_file.h"
#include "internal/platform/text.h"
#include "internal/worker/state.h"
#include "internal/worker/task_step.h"

namespace velmora::daemon {

namespace {

// Also the name a process must report before drainRunning signals it, so a renamed program has to
// change this too.
constexpr const char* kProgramName = "velmora-worker";

// The commit a handoff document is anchored at. Cost: one coordinator request.
Result<std::string> anchorOf(const Context& ctx, const worker& w, const std::string& handoff_ref) {
  auto doc = w.services.api.Artifact(ctx, handoff_ref);
  if (!doc) return Fail(doc.error());
  continuity::Handoff handoff;
  VELMORA_TRY(continuity::Decode(*doc, &handoff));
  return handoff.Anchor.GitSHA;
}

// The version has to match as well: a task released at version 4 whose lease record now says 5
// counts as held again and is released anew.
bool givenBack(const worker& w, const std::string& task_id, const lease& l) {
  auto released = w.cache.drain.released.find(task_id);
  return released != w.cache.drain.released.end() && released->second == l.Version;
}

}  // namespace

void beginDrain(worker& w) {
  if (w.cache.drain.active) return;
  w.cache.drain.active = true;
  Log("drain requested: every task is handed on, then the worker exits");
}

bool draining(const worker& w) { return w.cache.drain.active; }

void handOnUnstarted(const Context& ctx, worker& w) {
  // Runs even when no drain is on, because noteReleased adds entries at any time; without it the
  // map would keep tasks whose leases are long gone.
  std::erase_if(w.cache.drain.released, [&](const auto& e) { return w.state.leases.count(e.first) == 0; });
  if (!draining(w)) return;
  for (const auto& [task_id, l] : w.state.leases) {
    if (ctx.Err()) return;
    // A start already under way makes a session, which is then rotated.
    if (w.state.sessions.count(task_id) != 0 || givenBack(w, task_id, l) || stepBusy(w, task_id)) continue;
    // A task handed here with a handoff goes on with that same handoff, so
    // that the next machine still starts from it.
    std::string anchor;
    if (!l.HandoffRef.empty()) {
      auto found = anchorOf(ctx, w, l.HandoffRef);
      if (!found) {
        Log("publish release " + Loggable(task_id) + ": handoff " + Loggable(l.HandoffRef) + ": " +
            found.error().Text());
        // The lease stays unmarked, so the next call tries again and finishDrain keeps returning
        // false until the release succeeds.
        continue;
      }
      anchor = *found;
    }
    if (Status st = w.services.api.Release(ctx, task_id, l.HandoffRef, anchor); !st) {
      Log("publish release " + Loggable(task_id) + ": " + st.error().Text());
      continue;
    }
    // Marked only after the coordinator accepted. The lease record itself stays, and this entry
    // keeps later calls from releasing it twice.
    w.cache.drain.released[task_id] = l.Version;
    Log("task " + Loggable(task_id) + ": released without an agent: the worker is draining");
  }
}

// Without a lease record 0 is stored; a lease that turns up later with another version is then not
// mistaken for one given back.
void noteReleased(worker& w, const std::string& task_id) {
  auto l = w.state.leases.find(task_id);
  w.cache.drain.released[task_id] = l == w.state.leases.end() ? 0 : l->second.Version;
}

// True means the worker may exit. One session, or one lease not given back at its current version,
// is enough to hold it.
bool finishDrain(worker& w) {
  if (!draining(w) || !w.state.sessions.empty()) return false;
  for (const auto& [task_id, l] : w.state.leases) {
    if (!givenBack(w, task_id, l)) return false;
  }
  // The coordinator has them back; its TaskReleased events would only
  // confirm it to a worker that is gone.
  w.state.leases.clear();
  // A failed save does not stop the exit; the file may then still list the leases, and a waiting
  // drainRunning reports them as held.
  if (Status saved = save(w); !saved) Log("drain: save: " + saved.error().Text());
  Log("drained: every task handed on; exiting");
  return true;
}

std::string pidFilePath(const std::string& state_path) { return state_path + ".pid"; }

Result<PidFile> holdPidFile(const worker& w) {
  VELMORA_TRY(MkdirAll(DirName(w.settings.statePath), 0700));
  return PidFile::Hold(pidFilePath(w.settings.statePath));
}

namespace {

struct held {
  size_t sessions = 0, leases = 0;
  // Tells a state file that could not be read or decoded from one that lists nothing.
  bool read = false;
  bool operator==(const held&) const = default;
};

// What the state file says the worker holds. Cost: reads and decodes it.
held heldBy(const std::string& state_path) {
  auto text = ReadFile(state_path);
  if (!text) return {};
  auto state = DecodeState(*text);
  if (!state) return {};
  return {state->Sessions.size(), state->Leases.size(), true};
}

std::string describe(const held& h) {
  return std::to_string(h.sessions) + " session(s) and " + std::to_string(h.leases) + " lease(s)";
}

}  // namespace

Status drainRunning(const Context& ctx, const std::string& state_path,
                    const std::function<void(const std::string&)>& say, Duration every) {
  const std::string pid_file = pidFilePath(state_path);
  auto pid = PidFileHolder(pid_file);
  if (!pid) return Fail(Wrap("drain: no " + std::string(kProgramName) + " runs on " + state_path, pid.error()));
  auto process = ProcessHandle::Open(*pid);
  if (!process) return Fail(Wrap("drain", process.error()));
  auto name = process->Name();
  if (!name) return Fail(Wrap("drain", name.error()));
  // The file is ours, but whoever can write the state directory can write
  // it: only a worker is signalled.
  if (*name != kProgramName) {
    return Fail("drain: process " + std::to_string(*pid) + " holding " + pid_file + " is " + Quote(*name) +
                ", not " + kProgramName);
  }
  // Must follow the name check: SIGUSR1 ends a process that does not handle it. The check, the
  // signal and the wait all use the one handle opened above.
  VELMORA_TRY(process->Signal(SIGUSR1));
  const std::string who = std::string(kProgramName) + " " + std::to_string(*pid);
  say(who + ": drain requested; waiting until it has handed every task on and exited");
  held last;
  for (;;) {
    auto exited = process->WaitExit(ctx, DeadlineIn(every));
    if (!exited) return Fail(Wrap("drain: stopped waiting; " + who + " goes on draining", exited.error()));
    if (*exited) break;
    const held now = heldBy(state_path);
    // Speaks only on a change: 2 and 3, 2 and 3, then 1 and 3 gives two lines. The first readable
    // state is told even when it is zero, as last starts out unread.
    if (now.read && now != last) say(who + ": draining, still holding " + describe(now));
    last = now;
  }
  // Read afresh, since the last look may be a whole interval old and the worker saves its emptied
  // state just before it exits.
  const held left = heldBy(state_path);
  if (left.read && (left.sessions != 0 || left.leases != 0)) {
    return Fail(who + " exited holding " + describe(left) + "; the next start carries them on");
  }
  say(who + ": drained and exited");
  return Ok();
}

}  // namespace velmora::daemon
