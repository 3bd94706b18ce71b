#include "internal/continuity/scratch.h"

#include <map>

#include "internal/git/git.h"
#include "internal/platform/text.h"

namespace velmora::continuity {

namespace {

// Whether refs/heads/<branch> exists. for-each-ref takes a pattern (a
// prefix or a glob), so only an exact line counts; a failing git fails
// closed, because a wrong "missing" would move the branch by force.
Result<bool> LocalBranchExists(const Context& ctx, const Runner& runner, const std::string& root,
                               const std::string& ref) {
  auto out = git::Run(ctx, runner, root, {"for-each-ref", "--format=%(refname)", ref}, git::kStdoutOnly);
  if (!out) return Fail(out.error());
  for (const auto& line : Split(*out, '\n')) {
    if (line == ref) return true;
  }
  return false;
}

// Whether ref is an ancestor of HEAD (or HEAD itself). merge-base answers
// "no" with exit status 1; any other failure is git's error.
Result<bool> AncestorOfHead(const Context& ctx, const Runner& runner, const std::string& root,
                            const std::string& ref) {
  ProcessResult failed;
  auto r = git::Run(ctx, runner, root, {"merge-base", "--is-ancestor", ref, "HEAD"},
                    {.output = git::Output::kStdout, .result_on_failure = &failed});
  if (r) return true;
  if (failed.term_signal == 0 && failed.exit_code == 1 && !ctx.Done()) return false;
  return Fail(r.error());
}

// Whether the local branch ref is missing or an ancestor of HEAD: one that
// a snapshot on top of HEAD may move without losing a commit.
Result<bool> LocalBranchBehindHead(const Context& ctx, const Runner& runner, const std::string& root,
                                   const std::string& ref) {
  auto exists = LocalBranchExists(ctx, runner, root, ref);
  if (!exists) return Fail(exists.error());
  if (!*exists) return true;
  return AncestorOfHead(ctx, runner, root, ref);
}

// Commits the remote's branches named like base, by ref name; empty when
// the remote cannot be asked.
Result<std::map<std::string, std::string>> RemoteNamesake(const Context& ctx, const Runner& runner,
                                                          const std::string& root, const std::string& remote,
                                                          const std::string& base) {
  std::map<std::string, std::string> heads;
  if (remote.empty()) return heads;
  auto out = git::Run(ctx, runner, root, {"ls-remote", "--heads", "--", remote, "refs/heads/" + base + "*"},
                      {.output = git::Output::kStdout, .max_output = git::kMaxListing});
  if (!out) {
    if (ctx.Err()) return Fail(ctx.Err());
    return heads;
  }
  for (const auto& line : Split(*out, '\n')) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) heads[line.substr(tab + 1)] = line.substr(0, tab);
  }
  return heads;
}

// Whether the commit is known here and an ancestor of HEAD. A commit this
// repository lacks cannot be one.
Result<bool> KnownAncestorOfHead(const Context& ctx, const Runner& runner, const std::string& root,
                                 const std::string& commit) {
  auto known = git::Run(ctx, runner, root, {"rev-parse", "--verify", "--quiet", commit + "^{commit}"},
                        git::kStdoutOnly);
  if (!known) {
    if (ctx.Err()) return Fail(ctx.Err());
    return false;
  }
  return AncestorOfHead(ctx, runner, root, commit);
}

}  // namespace

Result<std::string> FreeScratchBranch(const Context& ctx, const std::string& root, const std::string& base,
                                      const std::string& remote, const Runner& runner) {
  auto remote_heads = RemoteNamesake(ctx, runner, root, remote, base);
  if (!remote_heads) return Fail(remote_heads.error());
  for (int n = 1; n <= kMaxScratchNames; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const std::string ref = "refs/heads/" + name;
    auto local = LocalBranchBehindHead(ctx, runner, root, ref);
    if (!local) return Fail(local.error());
    if (!*local) continue;
    if (auto it = remote_heads->find(ref); it != remote_heads->end()) {
      auto ancestor = KnownAncestorOfHead(ctx, runner, root, it->second);
      if (!ancestor) return Fail(ancestor.error());
      if (!*ancestor) continue;
    }
    return name;
  }
  return Fail("no free scratch branch for " + base);
}

Status ScratchCommit(const Context& ctx, const std::string& root, const std::string& branch, const std::string& message,
                     const Runner& runner) {
  if (branch.empty() || branch.find_first_of(" \t\n") != std::string::npos) {
    return Fail("invalid scratch branch");
  }
  if (TrimSpace(message).empty()) return Fail("scratch commit message required");
  auto task_file = git::Run(ctx, runner, root, {"status", "--porcelain", "--", "TASK.md"}, git::kStdoutOnly);
  if (!task_file) return Fail(task_file.error());
  if (!task_file->empty()) return Fail("TASK.md is immutable");

  // The snapshot must sit on top of HEAD, never on whatever the branch name
  // resolves to: after a pickup on another machine a plain `git switch`
  // would create the branch from the remote-tracking copy at the previous
  // snapshot and silently drop every commit the new agent made. A local
  // branch that HEAD has moved past is moved along; one holding commits
  // HEAD lacks is refused, because moving it would throw them away.
  auto behind = LocalBranchBehindHead(ctx, runner, root, "refs/heads/" + branch);
  if (!behind) return Fail(behind.error());
  if (!*behind) return Fail("scratch branch " + branch + " is not an ancestor of HEAD");
  // Uncommitted changes travel with the switch. The branch is the value of
  // -C, so a name beginning with "-" cannot act as an option; git refuses
  // such a name instead.
  VELMORA_TRY(git::Run(ctx, runner, root, {"switch", "-C", branch}, git::kStdoutOnly));
  VELMORA_TRY(git::Run(ctx, runner, root, {"add", "-A"}, git::kStdoutOnly));
  auto status = git::Run(ctx, runner, root, {"status", "--porcelain"}, git::kStdoutOnly);
  if (!status) return Fail(status.error());
  if (status->empty()) return Ok();
  VELMORA_TRY(git::Run(ctx, runner, root, {"commit", "-m", message}, git::kStdoutOnly));
  return Ok();
}

Status ScratchPush(const Context& ctx, const std::string& root, const std::string& branch, const std::string& remote,
                   const Runner& runner) {
  if (branch.empty() || remote.empty()) return Fail("scratch branch and remote required");
  // After "--" a remote or branch beginning with "-" is a name, not an option.
  VELMORA_TRY(git::Run(ctx, runner, root, {"push", "--", remote, branch}, git::kStdoutOnly));
  return Ok();
}

}  // namespace velmora::continuity
