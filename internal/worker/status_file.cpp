/*
 * Keeps the worker's health and error records in w.cache and publishes them as a small JSON file
 * beside the state file. The note and clear functions update the cache as heartbeats and steps
 * end; writeStatusFile then counts rotations, drops errors of ended tasks, encodes the result and
 * writes it if it changed or has grown old. The encoding is made in two forms, one without the
 * times that move on each heartbeat or write, for comparing, and one with them, for the file.
 * DecodeStatus is the reader's side.
 */
#include "internal/worker/status_file.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/worker/panes.h"
#include "internal/worker/step_runner.h"

namespace velmora::daemon {

namespace {

// References remembered per task, enough that the lease's and the pending
// release's never count twice.
constexpr size_t kRecentRefs = 8;
// Tasks whose rotations are remembered; past it, ended tasks are forgotten.
constexpr size_t kMaxRotationRecords = 4096;

Time now(const worker& w) { return w.services.wallClock->Now().UTC(); }

// A task with neither a session nor a lease. Its error is dropped on the next write, its rotation
// record only when there are too many.
bool ended(const worker& w, const std::string& task_id) {
  return w.state.sessions.count(task_id) == 0 && w.state.leases.count(task_id) == 0;
}

// Counts a reference unless it is empty or among the last kRecentRefs seen for the task. The
// sequence A, A, B, A gives 2. The first reference counts as well, so a task with one reference
// stands at 1.
void countRef(worker& w, const std::string& task_id, const std::string& ref) {
  if (ref.empty()) return;
  workerCache::rotationCount& r = w.cache.rotations[task_id];
  if (std::find(r.recent.begin(), r.recent.end(), ref) != r.recent.end()) return;
  ++r.count;
  r.recent.push_back(ref);
  // The ninth distinct reference pushes out the oldest. Should that one come back later, it would
  // be counted again.
  if (r.recent.size() > kRecentRefs) r.recent.erase(r.recent.begin());
}

// The same reference may stand in a task's lease and in its session; countRef makes it count once.
void countRotations(worker& w) {
  for (const auto& [task_id, l] : w.state.leases) countRef(w, task_id, l.HandoffRef);
  for (const auto& [task_id, s] : w.state.sessions) countRef(w, task_id, s.ReleaseRef);
  auto& records = w.cache.rotations;
  // Stops as soon as the size is back at the limit. Ended tasks go in key order, not by age, and
  // live ones are kept, so with more than 4096 live tasks the map stays above the limit.
  for (auto it = records.begin(); records.size() > kMaxRotationRecords && it != records.end();) {
    it = ended(w, it->first) ? records.erase(it) : std::next(it);
  }
}

std::string timeText(const Time& t) { return t.UTC().RFC3339(); }

}  // namespace

std::string statusErrorText(const Error& err) {
  // Redacted first, so that a cut never leaves part of a secret behind.
  std::string text = Redact(err.Text());
  if (text.size() <= kMaxStatusErrorBytes) return text;
  // Leaves room for the three dots: 297 + 3 = 300 bytes. The loop then steps back over UTF-8
  // continuation bytes (10xxxxxx) to the start of a character. With a three-byte character at
  // bytes 296 to 298, end goes from 297 to 296 and the whole character is dropped.
  size_t end = kMaxStatusErrorBytes - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

void noteHeartbeat(worker& w, const federation::WorkerHealth& sent, const Status& outcome) {
  workerCache::heartbeatHealth& hb = w.cache.heartbeat;
  const Time at = now(w);
  const bool ok = bool(outcome);
  // Must come before sentAt and ok are overwritten, as it compares with the previous outcome.
  // `since` moves on the first heartbeat and when success turns to failure or back, not on each
  // repeat.
  if (hb.sentAt.IsZero() || ok != hb.ok) hb.since = at;
  hb.sentAt = at;
  hb.ok = ok;
  hb.failuresInARow = ok ? 0 : hb.failuresInARow + 1;
  hb.error = ok ? std::string() : statusErrorText(outcome.error());
  // The zero check records a start time on the first call even if the status equals the initial
  // empty one.
  if (sent.TolvarStatus != hb.agentHost || hb.agentHostSince.IsZero()) {
    hb.agentHost = sent.TolvarStatus;
    hb.agentHostSince = sent.CheckedAt.IsZero() ? at : sent.CheckedAt.UTC();
  }
}

// Keeps one error per task: a newer one replaces it, whichever step it came from.
void noteTaskError(worker& w, const std::string& task_id, std::string_view step, const Error& err) {
  w.cache.taskErrors[task_id] = {std::string(step), statusErrorText(err), now(w)};
}

void clearTaskError(worker& w, const std::string& task_id, std::string_view step) {
  auto it = w.cache.taskErrors.find(task_id);
  // A success clears only an error of its own step: when "deliver" succeeds, an error from
  // "release" stays.
  if (it != w.cache.taskErrors.end() && it->second.step == step) w.cache.taskErrors.erase(it);
}

std::string statusStepOf(const worker& w, const std::string& task_id) {
  if (w.services.steps != nullptr) {
    std::string step = w.services.steps->StepOf(task_id);
    if (!step.empty()) return step;
  }
  auto s = w.state.sessions.find(task_id);
  if (s == w.state.sessions.end()) return "waiting to start";
  // A session alone does not mean the task is being watched: with a lease held and the agent still
  // awaited, it has yet to start.
  if (w.state.leases.count(task_id) != 0 && awaitsAgent(s->second)) return "waiting to start";
  return "watching";
}

std::string encodeStatus(const worker& w, Time at, bool with_times) {
  const workerCache::heartbeatHealth& hb = w.cache.heartbeat;
  json::Object o;
  o["version"] = kStatusVersion;
  o["worker_id"] = w.settings.registration.ID;
  o["pid"] = static_cast<int64_t>(getpid());
  // Left out for comparing, like sent_at below: both move on while nothing else does, and would
  // make every pass look like a change. The `since` times stay in, because they move only with a
  // real change.
  if (with_times) o["written_at"] = timeText(at);
  json::Object beat;
  if (with_times) beat["sent_at"] = timeText(hb.sentAt);
  beat["ok"] = hb.ok;
  beat["failures_in_a_row"] = hb.failuresInARow;
  beat["since"] = timeText(hb.since);
  json::PutIfNotEmpty(beat, "error", hb.error);
  o["heartbeat"] = std::move(beat);
  json::Object host;
  host["status"] = hb.agentHost;
  host["since"] = timeText(hb.agentHostSince);
  o["agent_host"] = std::move(host);
  o["cursor"] = w.state.cursor;

  // A set, so that a task with both a session and a lease counts once and the cut at
  // kMaxStatusTasks falls in ID order, the same on each pass.
  std::set<std::string> ids;
  for (const auto& [id, s] : w.state.sessions) ids.insert(id);
  for (const auto& [id, l] : w.state.leases) ids.insert(id);
  // Made as an object at once, so that it is {} without any task: DecodeStatus refuses "tasks" of
  // another type.
  json::Object tasks = json::Object::object();
  size_t written = 0;
  for (const std::string& id : ids) {
    if (written == kMaxStatusTasks) break;
    ++written;
    json::Object t;
    t["step"] = statusStepOf(w, id);
    auto r = w.cache.rotations.find(id);
    t["rotations"] = r == w.cache.rotations.end() ? int64_t(0) : r->second.count;
    if (auto e = w.cache.taskErrors.find(id); e != w.cache.taskErrors.end()) {
      t["last_error"] = e->second.text;
      t["last_error_step"] = e->second.step;
      t["last_error_at"] = timeText(e->second.at);
    }
    tasks[id] = std::move(t);
  }
  o["tasks"] = std::move(tasks);
  // With 620 tasks, 500 are written and this says 120.
  if (written < ids.size()) o["tasks_left_out"] = static_cast<uint64_t>(ids.size() - written);
  return json::Encode(o);
}

void writeStatusFile(worker& w) {
  if (w.settings.statePath.empty()) return;
  countRotations(w);
  std::erase_if(w.cache.taskErrors, [&](const auto& e) { return ended(w, e.first); });

  const Time at = now(w);
  std::string content = encodeStatus(w, at, false);
  workerCache::statusWrite& last = w.cache.lastStatus;
  // With the last write at 12:00:00, an unchanged status is skipped at 12:00:29 and written at
  // 12:00:30. If the clock was set back, at < last.at, it is written at once instead of waiting
  // for the clock to catch up.
  if (!last.at.IsZero() && content == last.content && at >= last.at && at.Sub(last.at) < kStatusRefresh) return;

  const std::string path = w.settings.statePath + kStatusSuffix;
  // What a write killed midway left, before this process's first one (one
  // worker per state file).
  if (last.at.IsZero() && last.failure.empty()) (void)RemoveAtomicLeftovers(path);
  Status st = MkdirAll(DirName(path), 0700);
  // Written again within half a minute: not worth a sync to disk.
  if (st) st = WriteFileReplacing(path, encodeStatus(w, at, true) + "\n", 0600);
  if (!st) {
    // On failure last.at and last.content stay as they were, so the next pass does not take this
    // status for written. The text is remembered to log a lasting failure once.
    if (st.error().Text() != last.failure) {
      last.failure = st.error().Text();
      Log(LogPriority::kWarning, "status file: " + Loggable(last.failure));
    }
    return;
  }
  // Forgotten after a success, so that the same failure is logged again if it returns.
  last.failure.clear();
  last.content = std::move(content);
  last.at = at;
}

// Each nested object has a reader of its own, whose error is handed to the outer reader under the
// member's name. The record is returned only if the outer reader ends without error, so a caller
// never gets a half-filled one.
Result<StatusRecord> DecodeStatus(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  StatusRecord s;
  json::Reader r(*v);
  r.String("worker_id", s.WorkerID).Int64("pid", s.Pid).Time("written_at", s.WrittenAt).Uint64("cursor", s.Cursor);
  r.Uint64("tasks_left_out", s.TasksLeftOut);
  if (const json::Value* beat = r.Member("heartbeat")) {
    json::Reader b(*beat);
    b.Time("sent_at", s.Heartbeat.SentAt).Bool("ok", s.Heartbeat.Ok);
    b.Int64("failures_in_a_row", s.Heartbeat.FailuresInARow).Time("since", s.Heartbeat.Since);
    b.String("error", s.Heartbeat.Error);
    if (Status st = b.Done(); !st) r.Fail("heartbeat", st.error());
  }
  if (const json::Value* host = r.Member("agent_host")) {
    json::Reader h(*host);
    h.String("status", s.AgentHost.Status).Time("since", s.AgentHost.Since);
    if (Status st = h.Done(); !st) r.Fail("agent_host", st.error());
  }
  // Skipped once an earlier member has failed, as the record is lost anyway.
  if (const json::Value* tasks = r.Member("tasks"); tasks != nullptr && r.ok()) {
    if (!tasks->is_object()) {
      r.Fail("tasks", Error(std::string("want object, got ") + json::TypeName(*tasks)));
    } else {
      for (const auto& [id, value] : tasks->items()) {
        StatusRecord::Task t;
        json::Reader tr(value);
        tr.String("step", t.Step).Int64("rotations", t.Rotations).String("last_error", t.LastError);
        tr.String("last_error_step", t.LastErrorStep).Time("last_error_at", t.LastErrorAt);
        if (Status st = tr.Done(); !st) {
          std::string inner = st.error().Text();
          // Removes the six characters of "json: ", which are put back in front of the task's ID,
          // so that the prefix does not stand twice.
          if (inner.starts_with("json: ")) inner.erase(0, 6);
          r.Fail("tasks", Error("json: " + Quote(id) + ": " + inner));
          break;
        }
        s.Tasks[id] = std::move(t);
      }
    }
  }
  VELMORA_TRY(r.Done());
  return s;
}

}  // namespace velmora::daemon
