#include "internal/worker/delivery.h"
#include "internal/worker/cleanup.h"

#include <cstdio>
#include <filesystem>

#include "internal/worker/last_error.h"
#include "internal/worker/metrics.h"
#include "internal/worker/notice.h"
#include "internal/worker/start.h"
#include "internal/worker/state.h"
#include "internal/worker/worktree_checks.h"
#include "internal/continuity/task_file.h"
#include "internal/git/git.h"
#include "internal/git/unfinished.h"
#include "internal/harness/adapter.h"
#include "internal/harness/usage_cache.h"
#include "internal/harness/usage_json.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/close_pane.h"
#include "internal/worktrees/git_worktrees.h"

namespace velmora::daemon {

namespace {

// The gate's output is only ever used in error texts; a gate that prints
// megabytes must not fill the worker's memory or its log.
constexpr size_t kMaxGateOutput = size_t(1) << 20;

constexpr std::string_view kDeliverStep = "deliver";

// "1800s", "0.25s".
std::string secondsText(Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", std::chrono::duration<double>(d).count());
  return text;
}

// "12.3s": how long a gate took.
std::string tenthsText(Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", std::chrono::duration<double>(d).count());
  return text;
}

std::string unfinishedNotice(const std::string& what) {
  return "This task was not delivered: in its worktree " + what +
         ". Finish it or abort it, so that what is to be delivered is committed on the task branch or left "
         "in the worktree, then create " + continuity::kDoneMarker + " again.";
}

// The agent controls its worktree: work it moved onto another branch
// (another task's, a scratch branch, main) is not pushed over that branch of
// the remote, nor delivered as this task's.
Status onTaskBranch(const Context& ctx, const worker& w, const std::string& wt, const std::string& task_id,
                    std::string* notice) {
  const std::string want = worktrees::kTaskBranchPrefix + task_id;
  auto branch = git::Run(ctx, *w.services.runner, wt, {"branch", "--show-current"}, {.step = "result branch"});
  if (!branch) return Fail(branch.error());
  const std::string have(TrimSpace(*branch));
  if (have == want) return Ok();
  if (notice != nullptr) {
    *notice = "This task was not delivered: its worktree is " +
              (have.empty() ? std::string("on no branch (detached HEAD)") : "on branch " + have) +
              ", and the task is delivered from " + want + " only. Bring your work onto " + want +
              " (git switch " + want + ", then merge or cherry-pick it), then create " + continuity::kDoneMarker +
              " again.";
  }
  if (have.empty()) return Fail(git::StepError("result branch", *branch, Error("HEAD is not on a branch")));
  return Fail(git::StepError("result branch", have, Error("not the task branch (want " + Quote(want) + ")")));
}

std::string gateNotice(const std::string& gate, const std::string& result, const std::string& output) {
  return "The quality gate failed, so this task was not delivered.\n\nCommand: " + gate + "\nResult: " + result +
         "\nLast lines of its output:\n" + noticeLines(output) + "\n\nFix the cause, then create " +
         continuity::kDoneMarker + " again.";
}

// Recorded as the last error (with its cause), logged, and counted: a
// delivery that fails pass after pass reaches the heartbeat even when the
// failures differ.
void failed(worker& w, const std::string& task_id, const std::string& what, const Error& err) {
  const Error wrapped = Wrap(what, err);
  recordError(w, wrapped);
  stepFailed(w, task_id, kDeliverStep, wrapped, wrapped.Text());
}

}  // namespace

std::string EncodeEvidence(const completionEvidence& e) {
  json::Object o;
  o["task_id"] = e.TaskID;
  o["project"] = e.Project;
  o["worker"] = e.Worker;
  o["harness"] = e.Harness;
  o["pane_id"] = e.PaneID;
  o["base_sha"] = e.BaseSHA;
  o["result_sha"] = e.ResultSHA;
  o["branch"] = e.Branch;
  o["remote"] = e.Remote;
  json::PutIfNotEmpty(o, "quality_gate", e.QualityGate);
  o["gate_exit"] = e.GateExit;
  o["completed_at"] = e.CompletedAt.UTC().RFC3339();
  return json::Encode(o);
}

Result<completionEvidence> finalize(const Context& ctx, const worker& w, const std::string& task_id,
                                    const tolvar::Session& s, std::string* notice) {
  auto task_it = w.state.tasks.find(task_id);
  if (task_it == w.state.tasks.end()) return Fail("task cache missing");
  const domain::Task& task = task_it->second;
  auto p = project(w, task);
  if (!p) return Fail(p.error());
  const std::string& wt = s.Worktree;
  clearStaleIndexLock(ctx, w, task_id, s, Time::NowUTC());

  auto base = git::Run(ctx, *w.services.runner, wt, {"rev-parse", "HEAD"}, {.step = "base sha"});
  if (!base) return Fail(base.error());

  // What only the agent can mend is told to it (through *notice); the gate
  // does not run on work that cannot be delivered anyway.
  auto unfinished = git::UnfinishedOperation(ctx, *w.services.runner, wt);
  if (!unfinished) return Fail(Wrap("unfinished git operation", unfinished.error()));
  if (!unfinished->empty()) {
    if (notice != nullptr) *notice = unfinishedNotice(*unfinished);
    return Fail(Wrap("unfinished git operation", Error(*unfinished)));
  }
  VELMORA_TRY(onTaskBranch(ctx, w, wt, task_id, notice));

  completionEvidence e;
  e.TaskID = task_id;
  e.Project = task.Project;
  e.Worker = w.settings.harnessID;
  e.Harness = w.settings.harness;
  e.PaneID = s.PaneID;
  e.BaseSHA = std::string(TrimSpace(*base));
  e.Remote = p->Remote;
  e.CompletedAt = Time::NowUTC();
  e.QualityGate = !task.QualityGate.empty() ? task.QualityGate : p->QualityGate;

  if (!e.QualityGate.empty()) {
    Command gate;
    gate.argv = {"sh", "-c", e.QualityGate};
    gate.dir = wt;
    gate.max_output = kMaxGateOutput;
    ProcessResult partial;
    const std::string named = "task " + task_id + ": quality gate " + Quote(e.QualityGate);
    Log(named + " started");
    const auto began = Clock::now();
    auto [limited, cancel] = WithTimeout(ctx, w.settings.gateTimeout);
    const Deadline gate_started = Clock::now();
    auto r = w.services.runner->Run(limited, gate, &partial);
    noteGate(w, Clock::now() - gate_started, bool(r));
    const bool timed_out = !r && limited.Err() && !ctx.Err();
    cancel();
    const std::string took = tenthsText(Clock::now() - began);
    if (r) Log(named + " passed in " + took);
    if (!r) {
      const Error cause = timed_out ? Error("killed after the time limit of " + secondsText(w.settings.gateTimeout))
                                    : r.error();
      Log(LogPriority::kError, named + " failed in " + took + ": " + cause.Text());
      // A gate the stop signal ended says nothing about the agent's work.
      if (notice != nullptr && !ctx.Err()) *notice = gateNotice(e.QualityGate, cause.Text(), partial.output);
      return Fail(git::StepError("quality gate " + Quote(e.QualityGate), partial.output, cause));
    }
  }

  // Put back just before it is staged, so that not even the gate can change
  // what is committed. A session without the hash cannot know the bytes, and
  // an edit is refused instead.
  if (s.TaskFileSHA.empty()) {
    if (!git::Run(ctx, *w.services.runner, wt, {"diff", "--quiet", "--", continuity::kTaskFileName})) {
      return Fail("TASK.md was modified");
    }
  } else {
    VELMORA_TRY(putBackTaskFile(w, task_id, s));
  }
  auto staged = git::Run(ctx, *w.services.runner, wt, {"add", "-A", "--", ".", std::string(":!") + continuity::kDoneMarker},
                         {.step = "stage result"});
  if (!staged) return Fail(staged.error());
  if (!git::Run(ctx, *w.services.runner, wt, {"diff", "--cached", "--quiet"})) {
    auto committed =
        git::Run(ctx, *w.services.runner, wt, {"commit", "-m", "velmora: complete " + task_id}, {.step = "commit result"});
    if (!committed) return Fail(committed.error());
  }

  // Again: the gate is the repository's code and may have switched.
  VELMORA_TRY(onTaskBranch(ctx, w, wt, task_id, notice));
  const std::string want_branch = worktrees::kTaskBranchPrefix + task_id;
  e.Branch = want_branch;

  auto result = git::Run(ctx, *w.services.runner, wt, {"rev-parse", "HEAD"}, {.step = "result sha"});
  if (!result) return Fail(result.error());
  e.ResultSHA = std::string(TrimSpace(*result));

  // "--" keeps a remote beginning with "-" from reading as an option.
  auto pushed =
      git::Run(ctx, *w.services.runner, wt, {"push", "--", p->Remote, "HEAD:refs/heads/" + want_branch}, {.step = "push result"});
  if (!pushed) return Fail(pushed.error());

  ProcessResult failed;
  auto listed = git::Run(ctx, *w.services.runner, wt, {"ls-remote", "--", p->Remote, "refs/heads/" + want_branch},
                         {.result_on_failure = &failed});
  if (!listed) {
    return Fail(Wrap("verify pushed sha: got " + Quote(git::Tail(std::string(TrimSpace(failed.output)))),
                     listed.error()));
  }
  if (!listed->starts_with(e.ResultSHA + "\t")) {
    return Fail(Wrap("verify pushed sha: got " + Quote(git::Tail(std::string(TrimSpace(*listed)))),
                     Error("the remote branch is not at " + e.ResultSHA)));
  }
  return e;
}

bool delivering(const tolvar::Session& s) { return !s.ResultSHA.empty(); }

void deliver(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& found) {
  tolvar::Session s = found;
  // Each step's outcome is saved before the next one starts, so that a
  // worker killed in between neither pushes, uploads nor completes again.
  auto keep = [&] {
    w.state.sessions[task_id] = s;
    (void)save(w);
  };
  if (!s.Completed) {
    if (!delivering(s)) {
      std::string notice;
      auto evidence = finalize(ctx, w, task_id, s, &notice);
      if (!evidence) {
        failed(w, task_id, "complete " + task_id, evidence.error());
        if (notice.empty()) return;
        queueNotice(w, task_id, s, tolvar::kNoticeDeliver, notice);
        return sendNotice(ctx, w, task_id, s);
      }
      s.ResultSHA = evidence->ResultSHA;
      s.ResultBranch = evidence->Branch;
      s.ResultRemote = evidence->Remote;
      s.Evidence = EncodeEvidence(*evidence);
      keep();
    }
    if (s.EvidenceRef.empty()) {
      auto ref = w.services.api.PutArtifact(ctx, s.Evidence);
      if (!ref) return failed(w, task_id, "upload completion " + task_id, ref.error());
      s.EvidenceRef = *ref;
      keep();
    }
    json::Value receipt = usageReceipt(ctx, w, task_id, s);
    // The lease record's version as it stands now: after a refusal because a
    // renewal moved the lease on, the renewal's event (or the task list) has
    // brought the current one by the next pass.
    auto held = w.state.leases.find(task_id);
    int64_t version = held == w.state.leases.end() ? 0 : held->second.Version;
    Status done = w.services.api.Complete(ctx, task_id, s.EvidenceRef, s.ResultSHA, s.ResultBranch, s.ResultRemote,
                                          version, receipt);
    if (!done) return failed(w, task_id, "complete " + task_id, done.error());
    s.Completed = true;
    noteDelivery(w);
    keep();
    Log("task " + task_id + ": delivered " + s.ResultSHA + " on " + s.ResultBranch + " to " + s.ResultRemote);
  }
  if (Status closed = tolvar::ClosePane(ctx, *w.services.tolvar, s.PaneID); !closed) {
    return failed(w, task_id, "close completed pane " + task_id, closed.error());
  }
  const std::string marker_dir = JoinPath(s.Worktree, ".velmora");
  (void)RemoveFile(JoinPath(s.Worktree, continuity::kDoneMarker));
  std::error_code ignored;
  std::filesystem::remove(marker_dir, ignored);  // only when empty
  w.state.sessions.erase(task_id);
  w.state.leases.erase(task_id);
  stepSucceeded(w, task_id, kDeliverStep);
  (void)save(w);
  cleanUpAfterTask(ctx, w, task_id, s, s.ResultSHA, /*completed=*/true);
}

json::Value usageReceipt(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  json::Value receipt = json::Value::object();
  receipt["consumed"] = 0;
  receipt["harness_id"] = w.settings.harnessID;
  auto found = w.cache.transcripts.Find(ctx, paneReader(w), task_id, s);
  if (!found) return receipt;
  const std::string& path = *found;
  harness::Usage u;
  if (harness::UsageReaderFor(w.settings.harness) != nullptr) {
    auto read = w.cache.usage->ReadUsage(w.settings.harness, path);
    if (!read) {
      receipt["error"] = read.error().Text();
      return receipt;
    }
    u = *read;
  }
  receipt = harness::UsageJSON(u);
  receipt["harness_id"] = w.settings.harnessID;
  return receipt;
}

}  // namespace velmora::daemon
