#include "internal/worker/delivery.h"

#include "internal/worker/start.h"
#include "internal/continuity/task_file.h"
#include "internal/harness/adapter.h"
#include "internal/harness/usage_cache.h"
#include "internal/harness/usage_json.h"
#include "internal/platform/text.h"
#include "internal/worktrees/git_worktrees.h"

namespace velmora::daemon {

namespace {

// Git's and the gate's output are only ever used in error texts and,
// trimmed, as short values; a gate that prints megabytes must not fill the
// worker's memory or its log.
constexpr size_t kMaxChildOutput = size_t(1) << 20;

// The tail of a child's output, where its failure is usually told.
std::string Bounded(const std::string& output) {
  if (output.size() <= kMaxOutputInError) return output;
  const size_t cut = output.size() - kMaxOutputInError;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a
  // chain of string additions here.
  std::string out = "[";
  out.append(std::to_string(cut));
  out.append(" bytes cut] ");
  out.append(output, cut, std::string::npos);
  return out;
}

Error StepError(const std::string& prefix, const std::string& output, const Error& err) {
  return Wrap(prefix + ": " + Bounded(output), err);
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

Result<std::string> git(const Context& ctx, const worker& w, const std::string& dir, std::vector<std::string> args,
                        std::string* output_on_failure) {
  Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.max_output = kMaxChildOutput;
  ProcessResult partial;
  auto r = w.services.runner->Run(ctx, cmd, &partial);
  if (!r) {
    if (output_on_failure != nullptr) *output_on_failure = std::move(partial.output);
    return Fail(r.error());
  }
  return std::move(r->output);
}

Result<completionEvidence> finalize(const Context& ctx, const worker& w, const std::string& task_id,
                                    const tolvar::Session& s) {
  auto task_it = w.state.tasks.find(task_id);
  if (task_it == w.state.tasks.end()) return Fail("task cache missing");
  const domain::Task& task = task_it->second;
  auto p = project(w, task);
  if (!p) return Fail(p.error());
  const std::string& wt = s.Worktree;

  if (!s.TaskFileSHA.empty()) {
    if (Status st = continuity::VerifyTaskFile(wt, s.TaskFileSHA); !st) {
      return Fail(Wrap("verify immutable TASK.md", st.error()));
    }
  }

  std::string out;
  auto base = git(ctx, w, wt, {"rev-parse", "HEAD"}, &out);
  if (!base) return Fail(StepError("base sha", out, base.error()));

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
    gate.max_output = kMaxChildOutput;
    ProcessResult partial;
    auto r = w.services.runner->Run(ctx, gate, &partial);
    if (!r) return Fail(StepError("quality gate " + Quote(e.QualityGate), partial.output, r.error()));
  }

  if (!git(ctx, w, wt, {"diff", "--quiet", "--", continuity::kTaskFileName})) return Fail("TASK.md was modified");
  auto staged = git(ctx, w, wt, {"add", "-A", "--", ".", std::string(":!") + continuity::kDoneMarker}, &out);
  if (!staged) return Fail(StepError("stage result", out, staged.error()));
  if (!git(ctx, w, wt, {"diff", "--cached", "--quiet"})) {
    auto committed = git(ctx, w, wt, {"commit", "-m", "velmora: complete " + task_id}, &out);
    if (!committed) return Fail(StepError("commit result", out, committed.error()));
  }

  auto branch = git(ctx, w, wt, {"branch", "--show-current"}, &out);
  if (!branch) return Fail(StepError("result branch", out, branch.error()));
  e.Branch = std::string(TrimSpace(*branch));
  if (e.Branch.empty()) return Fail(StepError("result branch", *branch, Error("HEAD is not on a branch")));
  // The agent controls its worktree: work it moved onto another branch (say
  // main) is not pushed over that branch of the remote.
  if (!e.Branch.starts_with(worktrees::kTaskBranchPrefix)) {
    return Fail(StepError("result branch", e.Branch,
                          Error("not a task branch (want " + Quote(std::string(worktrees::kTaskBranchPrefix) + "...") + ")")));
  }

  auto result = git(ctx, w, wt, {"rev-parse", "HEAD"}, &out);
  if (!result) return Fail(StepError("result sha", out, result.error()));
  e.ResultSHA = std::string(TrimSpace(*result));

  // "--" keeps a remote beginning with "-" from reading as an option.
  auto pushed = git(ctx, w, wt, {"push", "--", p->Remote, "HEAD:refs/heads/" + e.Branch}, &out);
  if (!pushed) return Fail(StepError("push result", out, pushed.error()));

  auto listed = git(ctx, w, wt, {"ls-remote", "--", p->Remote, "refs/heads/" + e.Branch}, &out);
  if (!listed) return Fail(Wrap("verify pushed sha: got " + Quote(Bounded(std::string(TrimSpace(out)))), listed.error()));
  if (!listed->starts_with(e.ResultSHA + "\t")) {
    return Fail(Wrap("verify pushed sha: got " + Quote(Bounded(std::string(TrimSpace(*listed)))),
                     Error("the remote branch is not at " + e.ResultSHA)));
  }
  return e;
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
