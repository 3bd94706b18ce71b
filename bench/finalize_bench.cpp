// Delivering a task with many changed files: the worker's finalisation
// (gate-less: TASK.md check, stage, commit, branch, push, verify) against
// the same git commands run by hand from a shell, on identical worktrees.
// What the worker adds on top of git is its own CPU time (children
// excluded); it should be a few percent of git's wall time at most.
//
//   finalize_bench [FILES] [ROUNDS]      defaults: 1000 files, 5 rounds
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/worker/delivery.h"
#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace velmora;

double SelfCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Round {
  double worker_wall = 0, worker_cpu = 0, git_wall = 0;
};

// A task worktree on its own branch with `files` new files and the
// completion marker.
std::string Prepare(testing::GitRepo& git, const std::string& base, const std::string& root,
                    const std::string& id, const domain::Task& task, int files) {
  const std::string wt = root + "/" + id;
  git.Git(base, {"worktree", "add", "-q", "-b", "velmora/" + id, wt, "HEAD"});
  git.Commit(wt, {{"TASK.md", continuity::RenderTaskFile(task)}}, "velmora: TASK.md");
  for (int i = 0; i < files; ++i) {
    (void)WriteFile(wt + "/src/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt",
                    "line " + std::to_string(i) + "\n");
  }
  (void)WriteFile(wt + "/.velmora/done", "");
  return wt;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  SetLogSink([](std::string_view) {});
  testing::TempDir dir;
  testing::GitRepo git(dir.Path("git"));

  domain::Task task;
  task.ID = "T";
  task.Source = "bench";
  task.ExternalID = "T";
  task.Project = "demo";
  daemon::worker w;
  w.settings.harnessID = "bench";
  w.settings.harness = "claude";
  w.state.tasks["T"] = task;
  w.settings.projects["demo"] = daemon::projectConfig{git.base(), dir.Path("wt"), "origin", ""};

  Round total;
  for (int r = 0; r < rounds; ++r) {
    const std::string id_w = "w" + std::to_string(r), id_g = "g" + std::to_string(r);
    // The worker's run.
    const std::string wt = Prepare(git, git.base(), dir.Path("wt"), id_w, task, files);
    tolvar::Session s;
    s.Worktree = wt;
    s.TaskFileSHA = domain::Hash(continuity::RenderTaskFile(task));
    w.state.tasks[id_w] = task;
    double cpu0 = SelfCPUSeconds(), wall0 = Now();
    auto e = daemon::finalize(Context::Background(), w, id_w, s);
    double wall1 = Now(), cpu1 = SelfCPUSeconds();
    if (!e) {
      std::fprintf(stderr, "finalize: %s\n", e.error().Text().c_str());
      return 1;
    }
    // The same steps by hand.
    const std::string wt2 = Prepare(git, git.base(), dir.Path("wt"), id_g, task, files);
    const std::string b = "velmora/" + id_g;
    const std::string script =
        "set -e; cd '" + wt2 + "'; git rev-parse HEAD >/dev/null; git diff --quiet -- TASK.md; "
        "git add -A -- . ':!.velmora/done'; git diff --cached --quiet || git commit -qm 'velmora: complete " + id_g +
        "'; git branch --show-current >/dev/null; git rev-parse HEAD >/dev/null; git push -q origin HEAD:refs/heads/" + b +
        " 2>/dev/null; git ls-remote origin refs/heads/" + b + " >/dev/null";
    double g0 = Now();
    auto out = RunOutput(Context::Background(), DefaultRunner(), {"sh", "-c", script});
    double g1 = Now();
    if (!out) {
      std::fprintf(stderr, "by hand: %s\n", out.error().Text().c_str());
      return 1;
    }
    total.worker_wall += wall1 - wall0;
    total.worker_cpu += cpu1 - cpu0;
    total.git_wall += g1 - g0;
    std::printf("round %d: worker %.1f ms wall, %.2f ms own CPU; git by hand %.1f ms wall\n", r + 1,
                (wall1 - wall0) * 1e3, (cpu1 - cpu0) * 1e3, (g1 - g0) * 1e3);
  }
  std::printf("%d files, %d rounds: worker %.1f ms wall and %.2f ms own CPU per delivery; git by hand %.1f ms wall; "
              "own CPU is %.2f%% of git's wall time\n",
              files, rounds, total.worker_wall / rounds * 1e3, total.worker_cpu / rounds * 1e3,
              total.git_wall / rounds * 1e3, 100 * total.worker_cpu / total.git_wall);
  return 0;
}
