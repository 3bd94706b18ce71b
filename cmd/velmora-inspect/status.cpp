/*
 * Builds the whole report as one string, in one pass over the decoded state file. RenderStatus
 * gives up early only when that file can't be read or decoded, since its sessions drive the main
 * loop; a failure of the status file, a transcript or the agent host becomes a line of text
 * instead. Each session block joins the lease, cached task and worker record by task id, and the
 * agent's status by pane. One `now` is passed to every age, so the ages agree with each other.
 */
#include "cmd/velmora-inspect/status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "internal/continuity/task_file.h"
#include "internal/harness/activity.h"
#include "internal/harness/context_window.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/occupancy.h"
#include "internal/harness/transcript.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/agent_status.h"
#include "internal/tolvar/tolvar.h"
#include "internal/worker/state.h"
#include "internal/worker/status_file.h"

namespace velmora::inspect {

namespace {

// Set anew for the protocol check and for each pane asked about, so a host that passes the check
// and then hangs can cost this much per session.
constexpr auto kAskTimeout = std::chrono::seconds(3);
// A status older than this is not the worker's present: it writes one at
// least every 30 s while its loop comes round.
constexpr int64_t kStaleSeconds = 60;

// Gives two units and drops the rest: 3599 is "59m59s", 3600 is "1h00m" and 3661 is "1h01m". Zero
// and below read "lapsed", which is how a lease past its end shows.
std::string Duration(int64_t seconds) {
  if (seconds <= 0) return "lapsed";
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

// How long ago t was: "3s ago", "5m10s ago", "2h03m ago"; "never" for the zero time.
std::string Ago(const Time& t, Time now) {
  if (t.IsZero()) return "never";
  // A time slightly ahead of `now` counts as 0 seconds, so clock skew gives "0s ago" and not a
  // negative age.
  const int64_t seconds = std::max<int64_t>(0, now.UnixSeconds() - t.UnixSeconds());
  // Handled here because Duration would write 45 seconds as "0m45s".
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  return Duration(seconds) + " ago";
}

// The worker's status file, when it tells the present; else why not, as
// the one line that stands in for it.
struct WorkerStatus {
  // Either this is set and why_not is empty, or this is empty and why_not holds a line to print.
  // Callers test only this field.
  std::optional<daemon::StatusRecord> record;
  std::string why_not;
};

WorkerStatus ReadWorkerStatus(const std::string& state_path, Time now) {
  const std::string path = state_path + daemon::kStatusSuffix;
  auto text = ReadRegularFile(path, daemon::kMaxStatusFileBytes);
  if (!text) {
    // A file that isn't there gets its own wording, so an operator can tell a worker that left no
    // status from one whose status can't be read.
    if (IsError(text.error(), ErrNotExist)) return {std::nullopt, "worker status: none at " + Loggable(path)};
    return {std::nullopt, "worker status: unreadable: " + Loggable(text.error().Text())};
  }
  auto record = daemon::DecodeStatus(*text);
  if (!record) return {std::nullopt, "worker status: unreadable: " + Loggable(path + ": " + record.error().Text())};
  // Whole seconds, with both limits inclusive: an age of 60 or -60 is still accepted, 61 is stale
  // and -61 is ahead of this clock.
  const int64_t age = now.UnixSeconds() - record->WrittenAt.UnixSeconds();
  if (age > kStaleSeconds) {
    return {std::nullopt, "worker status: stale, written " + Ago(record->WrittenAt, now) +
                              " (is the worker running?)"};
  }
  if (age < -kStaleSeconds) {
    return {std::nullopt, "worker status: written at " + record->WrittenAt.RFC3339() + ", ahead of this clock"};
  }
  return {std::move(*record), ""};
}

// What the worker says of a task: its step and rotations, and its last error.
std::string WorkerLines(const daemon::StatusRecord::Task& t, Time now) {
  std::string out = "  worker: " + Loggable(t.Step) + "  rotations: " + std::to_string(t.Rotations) + "\n";
  if (t.LastError.empty()) return out + "  last error: none\n";
  return out + "  last error (" + Loggable(t.LastErrorStep) + ", " + Ago(t.LastErrorAt, now) +
         "): " + Loggable(t.LastError) + "\n";
}

// The heartbeat as the worker last sent it, and the agent host as it saw it.
std::string HealthBlock(const daemon::StatusRecord& s, Time now) {
  std::string out = "worker " + Loggable(s.WorkerID) + " (pid " + std::to_string(s.Pid) + "), status written " +
                    Ago(s.WrittenAt, now) + "\n";
  const auto& hb = s.Heartbeat;
  // Tested before Ok, so a heartbeat that was not sent yet is shown as neither ok nor failing.
  if (hb.SentAt.IsZero()) {
    out += "  heartbeat: none sent yet\n";
  } else if (hb.Ok) {
    out += "  heartbeat: ok, last sent " + Ago(hb.SentAt, now) + ", ok since " + Ago(hb.Since, now) + "\n";
  } else {
    out += "  heartbeat: failing, last sent " + Ago(hb.SentAt, now) + ", " + std::to_string(hb.FailuresInARow) +
           " failure(s) in a row since " + Ago(hb.Since, now) + ": " + Loggable(hb.Error) + "\n";
  }
  out += "  agent host, as the worker sees it: " +
         (s.AgentHost.Status.empty() ? std::string("unknown") : Loggable(s.AgentHost.Status)) +
         (s.AgentHost.Since.IsZero() ? std::string() : " since " + Ago(s.AgentHost.Since, now)) + "\n";
  if (s.TasksLeftOut > 0) out += "  " + std::to_string(s.TasksLeftOut) + " more task(s) left out of the status\n";
  return out;
}

// Where the session is on its road, as the worker's watch decides it.
std::string StepOf(const tolvar::Session& s) {
  // Signs are tested from the furthest step backwards because several can hold at once: a worktree
  // with both the done marker and a handoff report is "delivering", whatever HandoffRequested
  // says.
  if (Exists(JoinPath(s.Worktree, continuity::kDoneMarker))) return "delivering";
  if (!s.ReleaseRef.empty()) return "releasing (document stored)";
  if (Exists(JoinPath(s.Worktree, std::string(harness::kHandoffReportFile)))) return "releasing";
  if (s.HandoffRequested) return "handoff requested";
  return "working";
}

// Every failure comes back as a "context: ..." line, so one session with no usable transcript
// doesn't keep the others from being shown.
std::string ContextLine(const Context& ctx, const tolvar::Session& s, const std::string& window_setting) {
  harness::CLIAdapter a;
  a.Harness = s.Harness;
  auto path = harness::SessionTranscript(ctx, a, s);
  if (!path) return "context: " + Loggable(path.error().Text());
  auto reader = harness::UsageReaderFor(s.Harness);
  if (reader == nullptr) return "context: no usage reader for " + Quote(s.Harness);
  int64_t transcript_window = 0;
  harness::Usage usage;
  // This format can yield the window size along with the usage, so both are taken from one read.
  // For the others transcript_window stays 0 and ContextWindow has only the harness and the
  // setting to go by.
  if (s.Harness == "codex") {
    auto reading = harness::ReadTranscript(harness::TranscriptFormat::kCodex, *path);
    if (!reading) return "context: " + Loggable(reading.error().Text());
    usage = reading->usage;
    transcript_window = reading->window;
  } else {
    auto read = reader(*path);
    if (!read) return "context: " + Loggable(read.error().Text());
    usage = *read;
  }
  auto window = harness::ContextWindow(s.Harness, window_setting, transcript_window);
  if (!window) return "context: " + Loggable(window.error().Text());
  const double fraction = harness::Fraction(usage, *window);
  char pct[16];
  // Padded to three digits so that the text after the bar lines up. A fraction of 0.42 gives "
  // 42%" beside 13 filled cells, as 0.42 * 30 = 12.6 rounds up.
  std::snprintf(pct, sizeof pct, "%3.0f%%", fraction * 100);
  return "context: " + Bar(fraction, 30) + " " + pct + " of " + std::to_string(*window) + " tokens";
}

}  // namespace

std::string Bar(double fraction, int width) {
  // NaN and infinities draw an empty bar. The clamp keeps `full` between 0 and width; otherwise
  // width - full could go negative and turn into a huge size_t below. The width itself must not be
  // negative.
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  // Rounds to the nearest cell, so 0.98 over ten cells already looks full.
  const int full = static_cast<int>(std::lround(f * width));
  return "[" + std::string(size_t(full), '#') + std::string(size_t(width - full), '-') + "]";
}

std::string RenderStatus(const Context& ctx, const StatusOptions& o, Time now) {
  std::string out;
  auto text = ReadFile(o.state_path, uint64_t(1) << 30);
  if (!text) return "state file: " + text.error().Text() + "\n";
  auto state = daemon::DecodeState(*text);
  if (!state) return "state file " + o.state_path + ": " + state.error().Text() + "\n";

  const WorkerStatus status = ReadWorkerStatus(o.state_path, now);

  // Non-null in the loop below only if the host passed the protocol check.
  std::unique_ptr<tolvar::Client> client;
  std::string host_line = "agent host: not asked";
  if (!o.tolvar.empty()) {
    client = tolvar::New(o.tolvar);
    auto [ask, cancel] = WithTimeout(ctx, kAskTimeout);
    auto st = client->CheckProtocol(ask, tolvar::kProtocol);
    cancel();
    host_line = "agent host " + o.tolvar + ": " + (st ? "reachable" : "unreachable (" + st.error().Text() + ")");
    // Dropping the client here spares the loop a timeout per pane on a host that has just failed
    // to answer.
    if (!st) client.reset();
  }

  for (const auto& [id, s] : state->Sessions) {
    out += "task " + Loggable(id) + "  " + s.Harness + "  pane " + s.PaneID + "  agent " + s.AgentName + "\n";
    out += "  " + ContextLine(ctx, s, o.window) + "\n";
    // Stays "unknown" when no host is in use, or when the answer carries no string under "status".
    std::string agent = "unknown";
    if (client) {
      auto [ask, cancel] = WithTimeout(ctx, kAskTimeout);
      auto got = tolvar::GetAgent(ask, *client, s.PaneID);
      cancel();
      if (!got) {
        agent = "pane gone? (" + got.error().Text() + ")";
      } else if (got->is_object() && got->contains("status") && (*got)["status"].is_string()) {
        agent = (*got)["status"].get<std::string>();
      }
    }
    std::string lease = "none";
    std::string handoff;
    if (auto l = state->Leases.find(id); l != state->Leases.end()) {
      handoff = l->second.HandoffRef;
      lease = Duration(l->second.Until.UnixSeconds() - now.UnixSeconds()) + " left (version " +
              std::to_string(l->second.Version) + ")";
    }
    // The lease's handoff reference wins; the cached task's is used only when there is no lease or
    // its reference is empty. With neither, the session counts as a fresh start.
    if (auto task = state->Tasks.find(id); handoff.empty() && task != state->Tasks.end()) {
      handoff = task->second.HandoffRef;
    }
    out += "  agent: " + agent + "  lease: " + lease + "  step: " + StepOf(s) +
           "  from: " + (!handoff.empty() ? "handoff " + Loggable(handoff) : std::string("a fresh start")) + "\n";
    harness::CLIAdapter a;
    a.Harness = s.Harness;
    const std::string command = harness::lastObservedCommand(a, s);
    out += "  last command: " + (command.empty() ? std::string("none") : Loggable(command)) + "\n";
    // Without a record the sessions say nothing of the worker, and the reason is printed once near
    // the end.
    if (status.record) {
      auto t = status.record->Tasks.find(id);
      out += t != status.record->Tasks.end() ? WorkerLines(t->second, now) : "  worker: not in its status\n";
    }
  }
  // Tasks leased without a session yet. The status may be a pass older than
  // the state file: a task that has neither any more has ended.
  if (status.record) {
    for (const auto& [id, t] : status.record->Tasks) {
      // Tasks with a session were printed by the loop above, so this skip also prevents a second
      // block for the same id.
      if (state->Sessions.count(id) != 0 || state->Leases.count(id) == 0) continue;
      out += "task " + Loggable(id) + "  no session\n" + WorkerLines(t, now);
    }
  }
  out += host_line + "\n";
  out += status.record ? HealthBlock(*status.record, now) : status.why_not + "\n";
  out += "cursor " + std::to_string(state->Cursor) + ", " + std::to_string(state->Sessions.size()) + " session(s), " +
         std::to_string(state->Leases.size()) + " lease(s), " + std::to_string(state->Tasks.size()) +
         " task(s) cached\n";
  return out;
}

}  // namespace velmora::inspect
