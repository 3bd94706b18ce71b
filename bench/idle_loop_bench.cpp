// The cost of being alive: heartbeat and poll pass of an idle worker,
// against the coordinator and agent host doubles running as separate
// processes on loopback, so that only the worker's own work is measured.
// With sessions, each is a leased task whose agent sits still: every pass
// publishes each pane's text, asks for commands and looks at each lease.
// Prints CPU time per iteration and resident memory.
//
//   idle_loop_bench [--sessions N] [ITERATIONS]
//       ITERATIONS defaults to 1000, N to 0 (no tasks); the doubles are
//       taken from the directory of this program's sibling bin/ or
//       $VELMORA_BIN_DIR
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_process.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/worker/worker.h"
#include "testing/support/worker_wiring.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/tolvar/agent.h"

extern char** environ;

namespace {

double UserSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

double SystemSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A field of /proc/self/status or smaps_rollup in KiB ("RssAnon", "Pss").
long ProcKiB(const char* file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

using velmora::bench::FirstLine;
using velmora::bench::Spawn;

constexpr char kUsage[] = "usage: idle_loop_bench [--sessions N] [ITERATIONS]\n";

// A pane's worth of an agent at rest: a few screens of output.
std::string PaneText(int i) {
  std::string text;
  for (int line = 0; text.size() < 4096; ++line) {
    text += "[" + std::to_string(i) + ":" + std::to_string(line) + "] compiled 12 files, 0 warnings; waiting\n";
  }
  return text;
}

// Creates task i at the coordinator double, leased to the worker for 30
// minutes, and its agent host pane; returns the session.
velmora::Result<velmora::tolvar::Session> Seed(const velmora::Context& ctx, velmora::HttpClient& http,
                                               const std::string& coordinator, velmora::tolvar::Client& host,
                                               const std::string& dir, int i) {
  using namespace velmora;
  const std::string id = "bench-" + std::to_string(i);
  for (auto [path, body] : {std::pair{std::string("/_double/tasks"), "{\"id\":\"" + id + "\",\"project\":\"p\"}"},
                            std::pair{"/_double/tasks/" + id + "/lease", std::string(R"({"harness_id":"bench","ttl_seconds":1800})")}}) {
    auto r = http.Do(ctx, HttpRequest{"POST", coordinator + path, {}, body});
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(path + ": " + r->status_text);
  }
  const std::string wt = dir + "/wt/" + id;
  VELMORA_TRY(MkdirAll(wt));
  VELMORA_TRY(tolvar::Worktree(ctx, host, dir, wt));
  const std::string pane = host.RootPane(wt);
  json::Value params = {{"pane_id", pane}, {"text", PaneText(i)}};
  VELMORA_TRY(host.Call(ctx, "_double.set_pane_text", &params));
  return tolvar::Session{.PaneID = pane, .Worktree = wt, .Harness = "claude", .AgentName = "cl-" + id};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  int iterations = 1000, sessions = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) {
      sessions = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      iterations = std::atoi(arg.c_str());
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::string bin = std::getenv("VELMORA_BIN_DIR") ? std::getenv("VELMORA_BIN_DIR") : "";
  if (bin.empty()) {
    std::string self = argv[0];
    bin = self.substr(0, self.rfind('/')) + "/../bin";
  }
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  pid_t coord = Spawn({bin + "/coordinator-double", "--port", "0"}, dir + "/coord.out");
  pid_t host = Spawn({bin + "/tolvar-double", "--socket", dir + "/tolvar.sock"}, dir + "/tolvar.out");
  std::string listening = FirstLine(dir + "/coord.out");
  FirstLine(dir + "/tolvar.out");
  if (coord < 0 || host < 0 || listening.rfind("listening on ", 0) != 0) {
    std::fprintf(stderr, "cannot start the doubles from %s\n", bin.c_str());
    return 1;
  }
  SetLogSink([](std::string_view) {});

  auto tolvar = tolvar::New(dir + "/tolvar.sock");
  auto options =
      testing::WorkerOptions(listening.substr(std::string("listening on ").size()), dir + "/state.json", "bench");
  options.token = "bench-token";
  options.harness = "claude";
  options.tolvar = tolvar.get();
  Context ctx = Context::Background();
  auto registered = testing::RegisteredWorker(ctx, options);
  if (!registered) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  daemon::worker& w = *registered;
  for (int i = 0; i < sessions; ++i) {
    auto seeded = Seed(ctx, *w.services.api.HTTP, w.services.api.BaseURL, *tolvar, dir, i);
    if (!seeded) {
      std::fprintf(stderr, "seeding session %d: %s\n", i, seeded.error().Text().c_str());
      return 1;
    }
    w.state.sessions["bench-" + std::to_string(i)] = *seeded;
  }

  long rss_at_100 = 0, anon_at_100 = 0;
  double user_start = UserSeconds(), sys_start = SystemSeconds();
  auto wall_start = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 1; i <= iterations; ++i) {
    if (!w.services.api.Heartbeat(ctx, daemon::health(ctx, w))) ++failures;
    if (!daemon::once(ctx, w)) ++failures;
    if (i == 100) {
      rss_at_100 = ResidentKiB();
      anon_at_100 = ProcKiB("/proc/self/status", "RssAnon");
    }
  }
  double user = UserSeconds() - user_start, sys = SystemSeconds() - sys_start;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  long rss_end = ResidentKiB();

  std::printf("iterations:            %d (failures %d), sessions %zu, leases %zu\n", iterations, failures,
              w.state.sessions.size(), w.state.leases.size());
  std::printf("cpu per iteration:     %.3f ms (user %.3f, system %.3f)\n", (user + sys) * 1000 / iterations,
              user * 1000 / iterations, sys * 1000 / iterations);
  std::printf("wall per iteration:    %.3f ms\n", wall * 1000 / iterations);
  std::printf("resident at 100:       %.1f MiB\n", rss_at_100 / 1024.0);
  std::printf("resident at the end:   %.1f MiB\n", rss_end / 1024.0);
  std::printf("peak resident:         %.1f MiB\n", PeakKiB() / 1024.0);
  // Most of the resident set is shared library code (libcrypto, libc, the
  // libraries libcurl pulls in); what the process itself holds is anonymous.
  std::printf("anonymous at 100/end:  %.1f / %.1f MiB\n", anon_at_100 / 1024.0,
              ProcKiB("/proc/self/status", "RssAnon") / 1024.0);
  std::printf("proportional (Pss):    %.1f MiB\n", ProcKiB("/proc/self/smaps_rollup", "Pss") / 1024.0);

  kill(coord, SIGTERM);
  kill(host, SIGTERM);
  waitpid(coord, nullptr, 0);
  waitpid(host, nullptr, 0);
  (void)RemoveAll(dir);
  return failures == 0 ? 0 : 1;
}
