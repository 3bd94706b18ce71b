// The cost of being alive: heartbeat and poll pass of an idle worker (no
// tasks), against the coordinator and agent host doubles running as separate
// processes on loopback, so that only the worker's own work is measured.
// Prints CPU time per iteration and resident memory.
//
//   idle_loop_bench [ITERATIONS]     (default 1000; the doubles are taken
//                                     from the directory of this program's
//                                     sibling bin/ or $VELMORA_BIN_DIR)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/velmora-worker/loop.h"
#include "cmd/velmora-worker/worker.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"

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

pid_t Spawn(std::vector<std::string> argv, const std::string& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string FirstLine(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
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

  daemon::worker w;
  w.api.BaseURL = listening.substr(std::string("listening on ").size());
  w.api.WorkerID = "bench";
  w.api.Token = "bench-token";
  w.api.HTTP = std::shared_ptr<HttpClient>(NewCurlHttpClient());
  auto tolvar = tolvar::New(dir + "/tolvar.sock");
  w.tolvar = tolvar.get();
  w.harnessID = "bench";
  w.statePath = dir + "/state.json";
  w.registration.ID = "bench";
  w.registration.Capacity = 1;
  Context ctx = Context::Background();
  if (!w.api.Register(ctx, w.registration)) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }

  long rss_at_100 = 0, anon_at_100 = 0;
  double user_start = UserSeconds(), sys_start = SystemSeconds();
  auto wall_start = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 1; i <= iterations; ++i) {
    if (!w.api.Heartbeat(ctx, daemon::health(ctx, w))) ++failures;
    if (!daemon::once(ctx, w)) ++failures;
    if (i == 100) {
      rss_at_100 = ResidentKiB();
      anon_at_100 = ProcKiB("/proc/self/status", "RssAnon");
    }
  }
  double user = UserSeconds() - user_start, sys = SystemSeconds() - sys_start;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  long rss_end = ResidentKiB();

  std::printf("iterations:            %d (failures %d)\n", iterations, failures);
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
