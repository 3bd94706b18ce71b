// What a large federation costs the worker, each figure beside its floor in
// the same run:
//   save     saving the state with N cached tasks after one of them changed,
//            against writing the same bytes over the same file with fsync;
//   idle     a poll pass that changes nothing, with 10 and with 100,000
//            cached tasks (the coordinator lists 10);
//   quiet    a poll pass whose feed is empty, so that it reads the whole task
//            list of N tasks, against jq reading the same list (`jq length`):
//            CPU time, and the peak resident memory of the pass against the
//            list's size.
// The coordinator double runs as its own process on loopback, so only the
// worker's work is measured.
//
//   scale_bench [--sizes 10000,100000] [--only save|idle|quiet]
//       each measurement runs in a process of its own; the coordinator
//       double is taken from this program's directory or $VELMORA_BIN_DIR;
//       jq must be on PATH
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/worker/state.h"
#include "internal/worker/worker.h"
#include "testing/support/worker_wiring.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"

extern char** environ;

namespace {

using namespace velmora;
using Seconds = std::chrono::duration<double>;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// VmHWM or VmRSS of this process, in bytes.
long long StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

// Starts counting the peak resident set afresh.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double MiB(long long bytes) { return bytes / 1048576.0; }

using velmora::bench::FirstLine;
using velmora::bench::Spawn;

constexpr char kUsage[] = "usage: scale_bench [--sizes 10000,100000] [--only save|idle|quiet]\n";

std::vector<pid_t> g_doubles;  // stopped by Die too, so that none outlives a failed run

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  for (pid_t pid : g_doubles) kill(pid, SIGTERM);
  std::exit(1);
}

// A task as a tracker files it: a title, a few sentences, acceptance criteria.
domain::Task MakeTask(int i) {
  domain::Task t;
  t.ID = "task-" + std::to_string(i);
  t.Source = "tracker";
  t.ExternalID = "EXT-" + std::to_string(i);
  t.Project = "proj";
  t.Capability = {"cpp", "sql"};
  t.InherentPriority = i % 7;
  t.State = "queued";
  t.Version = 1 + i % 13;
  t.Title = "Fix the flaky reconnect in module " + std::to_string(i);
  t.Description = std::string(
      "The client drops its connection when the server restarts and does not come back until the "
      "process is restarted. Reproduce with the soak script, then make the reconnect back off and "
      "retry; keep the existing timeouts. Task ") + std::to_string(i) + ".";
  t.Acceptance = {"the soak script passes ten times in a row", "no new warnings"};
  t.QualityGate = "make test";
  return t;
}

// The double's form of MakeTask(i), for /_double/tasks.
std::string TaskSpec(int i) {
  domain::Task t = MakeTask(i);
  json::Value spec = {{"id", t.ID},           {"source", t.Source},     {"external_id", t.ExternalID},
                      {"project", t.Project}, {"capability", t.Capability}, {"inherent_priority", t.InherentPriority},
                      {"title", t.Title},     {"description", t.Description}, {"acceptance", t.Acceptance},
                      {"quality_gate", t.QualityGate}};
  return json::Encode(spec);
}

struct Coordinator {
  pid_t pid = -1;
  std::string url;
};

Coordinator StartCoordinator(const std::string& bin, const std::string& dir, const std::string& name) {
  Coordinator c;
  const std::string out = dir + "/" + name + ".out";
  c.pid = Spawn({bin + "/coordinator-double", "--port", "0", "--quiet"}, out);
  if (c.pid > 0) g_doubles.push_back(c.pid);
  std::string listening = FirstLine(out);
  if (c.pid < 0 || listening.rfind("listening on ", 0) != 0) Die("cannot start " + bin + "/coordinator-double");
  c.url = listening.substr(std::string("listening on ").size());
  return c;
}

void StopCoordinator(const Coordinator& c) {
  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
}

void Seed(HttpClient& http, const Coordinator& c, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = http.Do(Context::Background(), HttpRequest{"POST", c.url + "/_double/tasks", {}, TaskSpec(i)});
    if (!r || r->status != 200) Die("seeding task " + std::to_string(i));
  }
}

std::unique_ptr<daemon::worker> NewWorker(const Coordinator& c, const std::string& state_path) {
  auto options = testing::WorkerOptions(c.url, state_path, "bench");
  options.token = "bench-token";
  options.harness = "claude";
  auto w = testing::RegisteredWorker(Context::Background(), options);
  if (!w) Die("registration failed");
  return std::make_unique<daemon::worker>(std::move(*w));
}

void Pass(daemon::worker& w) {
  auto st = daemon::once(Context::Background(), w);
  if (!st) Die("pass: " + st.error().Text());
}

// ---------------------------------------------------------------- save

void SaveBench(const std::string& dir, int n) {
  daemon::worker w;
  w.settings.statePath = dir + "/save-" + std::to_string(n) + "/state.json";
  for (int i = 0; i < n; ++i) w.state.tasks["task-" + std::to_string(i)] = MakeTask(i);
  if (!daemon::save(w)) Die("first save");
  // Saves first, then the floor's writes. The floor is the plainest save of
  // those bytes: the same file truncated and written again, then fsync; like
  // the save's replacing rename, it frees the previous content.
  constexpr int kRounds = 9;
  std::vector<double> save_s, floor_s, save_cpu;
  for (int r = 0; r < kRounds; ++r) {
    w.state.tasks["task-" + std::to_string(r)].Version += 100;  // one task changed
    auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    if (!daemon::save(w)) Die("save");
    save_cpu.push_back(CpuSeconds() - cpu);
    save_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(save_cpu.begin(), save_cpu.end());
  auto bytes = ReadFile(w.settings.statePath, uint64_t(1) << 40);
  if (!bytes) Die(bytes.error().Text());
  for (int r = 0; r < kRounds; ++r) {
    const std::string floor_path = dir + "/save-" + std::to_string(n) + "/floor";
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t off = 0;
    while (fd >= 0 && off < bytes->size()) {
      ssize_t k = ::write(fd, bytes->data() + off, bytes->size() - off);
      if (k <= 0) Die("floor write");
      off += static_cast<size_t>(k);
    }
    if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) Die("floor write");
    floor_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  }
  // For reference: the same bytes replaced as save replaces the file
  // (temporary file, fsync, rename, fsync of the directory), without
  // encoding anything.
  std::vector<double> atomic_s;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    if (!WriteFileAtomic(dir + "/save-" + std::to_string(n) + "/atomic", *bytes)) Die("atomic write");
    atomic_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(save_s.begin(), save_s.end());
  std::sort(floor_s.begin(), floor_s.end());
  std::sort(atomic_s.begin(), atomic_s.end());
  const double save = save_s[kRounds / 2], floor = floor_s[kRounds / 2], atomic = atomic_s[kRounds / 2];
  std::printf("save      %7d tasks  %7.1f MiB   save %6.1f ms (CPU %.1f)   floor (rewrite+fsync) %6.1f ms   ratio %.2f"
              "  (limit 2); the bytes replaced atomically: %.1f ms (%.2f x the floor)\n",
              n, MiB(static_cast<long long>(bytes->size())), save * 1e3, save_cpu[kRounds / 2] * 1e3, floor * 1e3,
              save / floor, atomic * 1e3, atomic / floor);
}

// ---------------------------------------------------------------- idle

double IdlePassCpu(const std::string& bin, const std::string& dir, int cached) {
  Coordinator c = StartCoordinator(bin, dir, "idle-" + std::to_string(cached));
  auto http = NewCurlHttpClient();
  Seed(*http, c, 10);
  auto w = NewWorker(c, dir + "/idle-" + std::to_string(cached) + "/state.json");
  for (int i = 0; i < cached; ++i) {
    domain::Task t = MakeTask(1'000'000 + i);  // tasks the coordinator no longer lists
    w->state.tasks[t.ID] = t;
  }
  for (int i = 0; i < 20; ++i) Pass(*w);  // takes in the feed, caches the list, saves once
  const uint64_t encodes = w->cache.lastSave.encodes;
  constexpr int kPasses = 300;
  const double start = CpuSeconds();
  for (int i = 0; i < kPasses; ++i) Pass(*w);
  const double per_pass = (CpuSeconds() - start) / kPasses;
  if (w->cache.lastSave.encodes != encodes) Die("an idle pass encoded the state");
  StopCoordinator(c);
  return per_pass;
}

void IdleBench(const std::string& bin, const std::string& dir) {
  const double small = IdlePassCpu(bin, dir, 10);
  const double large = IdlePassCpu(bin, dir, 100000);
  std::printf("idle      CPU per pass: 10 cached %.3f ms, 100000 cached %.3f ms, difference %+.3f ms  (limit 1 ms)\n",
              small * 1e3, large * 1e3, (large - small) * 1e3);
}

// ---------------------------------------------------------------- quiet

std::string g_self;
const std::string& Self() { return g_self; }

// --prime URL STATE N LIST: one pass of a worker past the N TaskCreated
// events, which caches the whole list and saves it to STATE; and the list
// as the worker gets it, written to LIST for jq.
int Prime(const std::string& url, const std::string& state, int n, const std::string& list_path) {
  Coordinator c;
  c.url = url;
  auto w = NewWorker(c, state);
  w->state.cursor = static_cast<uint64_t>(n);
  Pass(*w);
  if (w->state.tasks.size() != static_cast<size_t>(n)) Die("the list was not cached");
  HttpRequest get{"GET", url + "/v1/tasks", {{"X-Velmora-Worker", "bench"}, {"Authorization", "Bearer bench-token"}},
                  std::nullopt};
  HttpLimits limits;
  limits.max_body = size_t(1) << 32;
  auto list = NewCurlHttpClient(limits)->Do(Context::Background(), get);
  if (!list || list->status != 200) Die("listing tasks");
  if (!WriteFile(list_path, list->body)) Die("writing the list");
  return 0;
}

struct JqRun {
  double cpu = 0;
  long long peak = 0;
};

JqRun RunJq(const std::string& list) {
  pid_t pid = Spawn({"jq", "length", list}, "/dev/null");
  if (pid < 0) Die("cannot run jq");
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("jq failed");
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
          ru.ru_maxrss * 1024LL};
}

void QuietBench(const std::string& bin, const std::string& dir, int n) {
  Coordinator c = StartCoordinator(bin, dir, "quiet-" + std::to_string(n));
  auto http = NewCurlHttpClient();
  Seed(*http, c, n);
  http.reset();
  malloc_trim(0);

  // A worker that has cached the list before and starts again: another
  // process makes the state file (and keeps the list for jq), this one loads
  // it, so that what it holds is what a running worker holds, not what
  // making it left behind.
  const std::string state = dir + "/quiet-" + std::to_string(n) + "/state.json";
  const std::string list_path = dir + "/tasks-" + std::to_string(n) + ".json";
  const std::string size = std::to_string(n);
  std::vector<std::string> prime = {Self(), "--prime", c.url, state, size, list_path};
  std::vector<char*> args;
  for (auto& a : prime) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("priming the state file");
  }
  auto list_size = StatFile(list_path);
  if (!list_size) Die(list_size.error().Text());
  const long long list_bytes = static_cast<long long>(list_size->size);
  auto w = NewWorker(c, state);
  if (auto loaded = daemon::load(*w); !loaded) Die(loaded.error().Text());
  if (w->state.tasks.size() != static_cast<size_t>(n) || w->state.cursor != static_cast<uint64_t>(n)) Die("the list was not cached");
  Pass(*w);  // reads the list in full once: the cache is new to this process
  const uint64_t encodes = w->cache.lastSave.encodes;
  malloc_trim(0);

  constexpr int kPasses = 5;
  std::vector<double> cpu;
  long long peak = 0, before = 0;
  for (int i = 0; i < kPasses; ++i) {
    before = std::max(before, StatusBytes("VmRSS"));
    ResetPeak();
    const double start = CpuSeconds();
    Pass(*w);
    cpu.push_back(CpuSeconds() - start);
    peak = std::max(peak, StatusBytes("VmHWM"));
  }
  if (w->cache.lastSave.encodes != encodes) Die("a quiet pass encoded the state");
  std::sort(cpu.begin(), cpu.end());
  std::vector<double> jq_cpu;
  long long jq_peak = 0;
  for (int i = 0; i < 3; ++i) {
    JqRun run = RunJq(list_path);
    jq_cpu.push_back(run.cpu);
    jq_peak = std::max(jq_peak, run.peak);
  }
  std::sort(jq_cpu.begin(), jq_cpu.end());
  const double pass = cpu[kPasses / 2], jq = jq_cpu[1];
  std::printf("quiet     %7d tasks  list %7.1f MiB   pass CPU %7.1f ms   jq CPU %7.1f ms   ratio %.3f  (limit 0.1)\n",
              n, MiB(list_bytes), pass * 1e3, jq * 1e3, pass / jq);
  std::printf("          RSS: the pass adds %.1f MiB at its peak (%.3f x the list, limit 3 x); the process holds"
              " %.1f MiB in all (%.2f x the list), the %d cached tasks included; jq's peak %.1f MiB (%.2f x)\n",
              MiB(peak - before), double(peak - before) / list_bytes, MiB(peak), double(peak) / list_bytes, n,
              MiB(jq_peak), double(jq_peak) / list_bytes);
  (void)RemoveFile(list_path);
  StopCoordinator(c);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  std::vector<int> sizes = {10000, 100000};
  std::string only;
  if (argc == 6 && std::string(argv[1]) == "--prime") {
    SetLogSink([](std::string_view) {});
    return Prime(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      const bool help = arg == "-h" || arg == "--help";
      std::fputs(kUsage, help ? stdout : stderr);
      return help ? 0 : 2;
    }
  }
  if (only.empty()) {
    // Each measurement in a process of its own, so that none inherits the
    // memory or the caches of another.
    for (const char* section : {"save", "idle", "quiet"}) {
      for (int n : sizes) {
        pid_t pid = -1;
        std::string size = std::to_string(n);
        std::vector<char*> args = {argv[0], const_cast<char*>("--only"), const_cast<char*>(section),
                                   const_cast<char*>("--sizes"), size.data(), nullptr};
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, args.data(), environ) != 0) Die("cannot run myself");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        if (std::string(section) == "idle") break;  // one run compares both sizes
      }
    }
    return 0;
  }
  std::string bin = std::getenv("VELMORA_BIN_DIR") ? std::getenv("VELMORA_BIN_DIR") : "";
  if (bin.empty()) {
    std::string self = argv[0];
    bin = self.substr(0, self.rfind('/'));
  }
  char tmpl[] = "/tmp/velmora-scale-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  SetLogSink([](std::string_view) {});
  for (int n : sizes) {
    if (only == "save") SaveBench(dir, n);
    if (only == "quiet") QuietBench(bin, dir, n);
  }
  if (only == "idle") IdleBench(bin, dir);
  (void)RemoveAll(dir);
  return 0;
}
