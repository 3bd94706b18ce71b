/*
 * Probes the machine the worker is about to run on and turns each answer into a finding: passed or
 * not, what it is about, and why. A failed probe is a result and not an error, so the caller gets
 * one list and decides itself what a failure means. Checks that build on an earlier one are left
 * out once that has failed: without git no project is looked at, and without a base checkout
 * neither its remote nor its identity is. Remotes and the agent host are contacted only when the
 * caller asks for it.
 */
#include "cmd/velmora-worker/checks.h"

#include "internal/git/git.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::daemon {

namespace {

// One deadline for all git commands of a project together, not for each. Projects are checked one
// after another, so three of them have at most 30 seconds in total.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

// On success the reason is the path that was found; on failure it is the lookup error followed by
// what the worker needs the program for.
Finding program(const std::string& name, const std::string& use) {
  auto path = LookPath(name);
  if (!path) return {false, name + " on the PATH", path.error().Text() + " (" + use + ")"};
  return {true, name + " on the PATH", *path};
}

}  // namespace

std::vector<Finding> CheckMachine(const Context& ctx, const Settings& s, const std::string& tolvar_address,
                                  bool reachable, const Runner& runner) {
  std::vector<Finding> out;
  out.push_back(program("git", "every repository step"));
  // Only Codex transcripts are found through sqlite3.
  if (s.harness == "codex") out.push_back(program("sqlite3", "finding Codex transcripts"));
  // Relies on the git finding being pushed first; a finding put ahead of it would make this read
  // the wrong one.
  const bool have_git = out[0].ok;

  for (const auto& [name, p] : s.projects) {
    const std::string project = "project " + Quote(name) + ": ";
    if (!have_git) break;
    auto [check_ctx, cancel] = WithTimeout(ctx, kCheckTimeout);
    auto top = git::Run(check_ctx, runner, p.Repo, {"rev-parse", "--show-toplevel"}, git::kStdoutOnly);
    // Everything below runs inside this checkout, so one failure stands for the whole project. The
    // early continue skips the cancel at the end of the loop, hence the one here.
    if (!top) {
      out.push_back({false, project + "base checkout " + p.Repo, OneLine(top.error().Text())});
      cancel();
      continue;
    }
    out.push_back({true, project + "base checkout " + p.Repo, std::string(TrimSpace(*top))});
    // Reads the checkout's configuration only, without the network. The "--" keeps a remote name
    // that starts with a dash from being taken as an option.
    auto url = git::Run(check_ctx, runner, p.Repo, {"remote", "get-url", "--", p.Remote}, git::kStdoutOnly);
    if (!url) {
      out.push_back({false, project + "remote " + Quote(p.Remote), "not a remote of the base checkout"});
    } else if (reachable) {
      // This one does contact the remote. The list of heads serves only as proof of an answer; the
      // finding shows the URL read above.
      auto heads = git::Run(check_ctx, runner, p.Repo, {"ls-remote", "--heads", "--", p.Remote}, git::kStdoutOnly);
      out.push_back({bool(heads), project + "remote " + Quote(p.Remote),
                     heads ? std::string(TrimSpace(*url)) : OneLine(heads.error().Text())});
    } else {
      // Without reachable, a pass means only that the remote is configured, not that it answers.
      out.push_back({true, project + "remote " + Quote(p.Remote), std::string(TrimSpace(*url))});
    }
    // Commits are made in worktrees of the base checkout; git says itself
    // whether it knows who makes them (configuration or environment).
    auto author = git::Run(check_ctx, runner, p.Repo, {"var", "GIT_AUTHOR_IDENT"}, git::kStdoutOnly);
    auto committer = git::Run(check_ctx, runner, p.Repo, {"var", "GIT_COMMITTER_IDENT"}, git::kStdoutOnly);
    // A commit records both an author and a committer, so one missing identity is enough to fail.
    // When both are missing the finding names the author only.
    if (!author || !committer) {
      out.push_back({false, project + "git identity",
                     std::string("no ") + (!author ? "author" : "committer") +
                         " identity (git config --global user.name and user.email for the service user)"});
    } else {
      // Git appends a timestamp and zone, which are cut off: in "A <b> 1700000000 +0000" the '>'
      // is at index 4, so the first 5 characters, "A <b>", are kept.
      const std::string ident(TrimSpace(*author));
      out.push_back({true, project + "git identity", ident.substr(0, ident.find('>') + 1)});
    }
    cancel();
  }

  // Has a deadline of its own, separate from those of the projects, and comes last, so its finding
  // is the final one in the list.
  if (reachable && !tolvar_address.empty()) {
    auto client = tolvar::New(tolvar_address);
    auto [check_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
    auto st = client->CheckProtocol(check_ctx, tolvar::kProtocol);
    cancel();
    out.push_back({bool(st), "agent host " + tolvar_address, st ? "answers" : st.error().Text()});
  }
  return out;
}

// Nothing ties this text to the code that reads the variables: a name, default or limit changed in
// ReadSettings has to be changed here by hand.
const char* const kConfigurationHelp = R"(usage: velmora-worker [check | drain] [--help | --version]

Runs the worker: registers with the coordinator and works the tasks it
leases, until SIGINT or SIGTERM; on SIGUSR1 it hands every task on to other
machines (drains) and exits. Configured by environment variables only.

Commands:
  check      checks the configuration and the machine (git and sqlite3, each
             base checkout, remote and git identity, the agent host, the
             coordinator) and prints each finding; exit 0 when all is well
  drain      asks the worker running with this configuration to drain, and
             waits until it has exited; exit 0 when it handed everything on
  --help     this text
  --version  the build information

Environment:
  VELMORA_WORKER_ID                  required; the worker's ID at the coordinator
  VELMORA_WORKER_TOKEN               required; the worker's bearer token (never logged)
  VELMORA_URL                        required; the coordinator's base URL
  VELMORA_FEDERATION_ADMIT_TOKEN     bearer token of registration only
  VELMORA_WORKER_TOLVAR_ID           required; must equal VELMORA_WORKER_ID
  VELMORA_WORKER_TOLVAR              required; the agent host: socket path or host:port
  VELMORA_WORKER_HARNESS             required; claude, codex or opencode
  VELMORA_WORKER_PROJECT_CONFIG_FILE JSON: {"name": {"repo", "worktree_root", "remote", "quality_gate"}}
  VELMORA_WORKER_PROJECTS            comma-separated names, sharing the three below
  VELMORA_REPO, VELMORA_WORKTREE_ROOT, VELMORA_GIT_REMOTE
                                     base checkout, worktree root and remote of the
                                     project list, and the defaults without projects
  VELMORA_WORKER_STATE               the state file; default in the default worktree root
  VELMORA_WORKER_ADDRESS             the address the worker advertises
  VELMORA_OCCUPANCY_HARD             occupancy that rotates an agent, 0 < x < 1; default 0.75
  VELMORA_CONTEXT_WINDOW             context window in tokens; default per harness
  VELMORA_HANDOFF_WAIT               seconds a handoff report may take; default 600
  VELMORA_GATE_TIMEOUT               seconds a quality gate may run; default 1800
  VELMORA_KEEP_WORKTREES             1 keeps a finished task's worktree and branches
  VELMORA_REQUEST_TIMEOUT            seconds one coordinator request may take; default 60
  VELMORA_PARALLEL_STEPS             slow steps run at once beside the loop; default the CPUs
  VELMORA_METRICS_ADDR               [host:]port of /metrics and /healthz, host 127.0.0.1 unless named
)";

}  // namespace velmora::daemon
