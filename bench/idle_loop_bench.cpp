// The cost of being alive: the rounds of the loop of an idle worker (health
// check, heartbeat, poll pass, status file), against the coordinator and
// agent host doubles running as separate processes on loopback, so that
// only the worker's own work is measured.
// With sessions, each is a leased task whose agent sits still: every pass
// asks for commands and looks at each lease and transcript; a pane is read
// when its read is due (less and less often while it shows the same text),
// and its text goes to the coordinator when it changed, or once a minute.
// The worker's clock moves on five seconds a pass, as the loop's ticker
// would have it, while the passes themselves run back to back.
//
// Each figure is printed beside its floor, measured in the same run:
//   CPU per pass   against the same exchanges written by hand: the
//                  coordinator requests of up to a thousand passes on one
//                  kept-alive connection, and their agent host requests,
//                  each on a connection of its own as that protocol has it,
//                  divided by the number of passes;
//   resident set   at every tenfold pass count, against itself after the
//                  first 100 passes: a flat line has no growth beside it.
// The CPU of the loop's own thread is printed too, beside what the doubles'
// processes spent meanwhile: the process has no other thread, and the
// doubles' work is not the worker's.
//
//   idle_loop_bench [--sessions N] [--transcripts] [PASSES]
//       PASSES defaults to 1000 (use 10000 to see the resident set stay
//       flat), N to 0 (no tasks); --transcripts gives each agent a Claude
//       transcript of a few hundred KiB at rest, as a real one has (without
//       it the search for one fails every pass); the doubles are taken from
//       the directory of this program's sibling bin/ or $VELMORA_BIN_DIR
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/hand_written_http.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/worker/worker.h"
#include "testing/support/worker_wiring.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/tolvar/agent.h"

namespace {

using namespace velmora;

struct Cpu {
  double user = 0, system = 0;
  double total() const { return user + system; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

Cpu CpuNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

// CPU of this thread alone: the worker's loop runs here, and nothing else
// of the process should cost anything while it does.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system CPU of another process (a double), from /proc/PID/stat.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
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

double MiB(long kib) { return kib / 1024.0; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "idle_loop_bench: %s\n", what.c_str());
  std::exit(1);
}

using velmora::bench::FirstLine;
using velmora::bench::Spawn;
using velmora::bench::HandWrittenHttp;
using velmora::bench::WriteAll;

constexpr char kUsage[] = "usage: idle_loop_bench [--sessions N] [--transcripts] [PASSES]\n";

// A Claude transcript at rest: turns of tool output, each with its usage,
// well below the occupancy that asks for a handoff.
std::string Transcript(int i) {
  std::string text;
  for (int turn = 0; text.size() < (size_t(256) << 10); ++turn) {
    text += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")";
    for (int line = 0; line < 20; ++line) text += "src/file_" + std::to_string(line) + ".cc:12: ok\\n";
    text += R"("}]},"uuid":"u)" + std::to_string(turn) + "\"}\n";
    text += R"({"type":"assistant","message":{"role":"assistant","usage":{"input_tokens":)" +
            std::to_string(1000 + i) + R"(,"cache_read_input_tokens":)" + std::to_string(20000 + turn) +
            R"(,"output_tokens":120}},"uuid":"a)" + std::to_string(turn) + "\"}\n";
  }
  return text;
}

// A pane's worth of an agent at rest: a few screens of output.
std::string PaneText(int i) {
  std::string text;
  for (int line = 0; text.size() < 4096; ++line) {
    text += "[" + std::to_string(i) + ":" + std::to_string(line) + "] compiled 12 files, 0 warnings; waiting\n";
  }
  return text;
}

// Creates task i at the coordinator double, leased to the worker for 30
// days (no renewal falls due while the clock runs on), and its agent host
// pane; returns the session.
Result<tolvar::Session> Seed(const Context& ctx, HttpClient& http, const std::string& coordinator,
                             tolvar::Client& host, const std::string& dir, int i, bool transcript) {
  const std::string id = "bench-" + std::to_string(i);
  for (auto [path, body] : {std::pair{std::string("/_double/tasks"), "{\"id\":\"" + id + "\",\"project\":\"p\"}"},
                            std::pair{"/_double/tasks/" + id + "/lease", std::string(R"({"harness_id":"bench","ttl_seconds":2592000})")}}) {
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
  tolvar::Session s{.PaneID = pane, .Worktree = wt, .Harness = "claude", .AgentName = "cl-" + id};
  if (transcript) {
    s.SessionFile = dir + "/transcripts/" + id + ".jsonl";
    VELMORA_TRY(MkdirAll(dir + "/transcripts"));
    VELMORA_TRY(WriteFile(s.SessionFile, Transcript(i)));
  }
  return s;
}

// Forwards to the worker's client and keeps every request, to replay the
// passes' requests for the floor.
class Recorder final : public HttpClient {
 public:
  explicit Recorder(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    HttpRequest kept = req;
    kept.on_body = nullptr;
    requests.push_back(std::move(kept));
    return inner_->Do(ctx, req);
  }
  std::vector<HttpRequest> requests;

 private:
  std::shared_ptr<HttpClient> inner_;
};


// The floor's agent host side: one request line as bytes on a connection of
// its own, the reply read until the host hangs up.
void HandWrittenHostExchange(const std::string& socket_path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("floor: cannot reach the agent host");
  WriteAll(fd, line);
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// The worker's "now", moved on by each pass.
struct BenchClock final : WallClock {
  Time now = Time::NowUTC();
  Time Now() const override { return now; }
};

void ClearHostRequests(const Context& ctx, tolvar::Client& host) {
  if (!host.Call(ctx, "_double.clear_requests", nullptr)) Die("cannot clear the agent host's requests");
}

// The agent host requests the double saw since they were cleared (raw lines).
std::vector<std::string> HostRequests(const Context& ctx, tolvar::Client& host) {
  std::string raw;
  if (!host.Call(ctx, "_double.requests", nullptr, &raw)) Die("cannot read the agent host's requests");
  auto parsed = json::Parse(raw);
  if (!parsed) Die("agent host requests: " + parsed.error().Text());
  std::vector<std::string> lines;
  for (const auto& r : (*parsed)["requests"]) lines.push_back(r["raw"].get<std::string>() + "\n");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 1000, sessions = 0;
  bool transcripts = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) {
      sessions = std::atoi(argv[++i]);
    } else if (arg == "--transcripts") {
      transcripts = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      passes = std::atoi(arg.c_str());
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (passes < 1) passes = 1;
  std::string bin = std::getenv("VELMORA_BIN_DIR") ? std::getenv("VELMORA_BIN_DIR") : "";
  if (bin.empty()) {
    std::string self = argv[0];
    bin = self.substr(0, self.rfind('/')) + "/../bin";
  }
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string host_socket = dir + "/tolvar.sock";
  pid_t coord = Spawn({bin + "/coordinator-double", "--port", "0"}, dir + "/coord.out");
  pid_t host = Spawn({bin + "/tolvar-double", "--socket", host_socket}, dir + "/tolvar.out");
  std::string listening = FirstLine(dir + "/coord.out");
  FirstLine(dir + "/tolvar.out");
  if (coord < 0 || host < 0 || listening.rfind("listening on ", 0) != 0) {
    std::fprintf(stderr, "cannot start the doubles from %s\n", bin.c_str());
    return 1;
  }
  SetLogSink([](std::string_view) {});

  auto tolvar = tolvar::New(host_socket);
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
    auto seeded = Seed(ctx, *w.services.api.HTTP, w.services.api.BaseURL, *tolvar, dir, i, transcripts);
    if (!seeded) {
      std::fprintf(stderr, "seeding session %d: %s\n", i, seeded.error().Text().c_str());
      return 1;
    }
    w.state.sessions["bench-" + std::to_string(i)] = *seeded;
  }

  BenchClock clock;
  w.services.wallClock = &clock;
  // Agents at rest: their transcripts have not changed for a while.
  if (transcripts) std::this_thread::sleep_for(harness::UsageCache::kSettle + std::chrono::milliseconds(100));
  int failures = 0;
  auto pass = [&] {
    clock.now = clock.now.Add(std::chrono::seconds(5));
    // A round of the loop, as it runs every five seconds.
    const federation::WorkerHealth h = daemon::health(ctx, w);
    const Status beat = daemon::sendHeartbeat(ctx, w, h);
    if (!beat) ++failures;
    (void)daemon::passRound(ctx, w, h, bool(beat));
    if (!w.cache.lastError.empty()) ++failures;
  };

  // The first pass publishes every pane and renews what is due; the rest
  // are what an idle worker does every five seconds. The double's record of
  // agent host requests, read for the floor, is kept from growing.
  pass();
  ClearHostRequests(ctx, *tolvar);
  std::vector<std::pair<int, long>> resident;  // (passes, KiB) at 100, 1000, ...
  const Cpu cpu_start = CpuNow();
  const double thread_start = ThreadCpu();
  const double coord_start = ProcessCpu(coord), host_start = ProcessCpu(host);
  auto wall_start = std::chrono::steady_clock::now();
  for (int i = 1, next = 100; i <= passes; ++i) {
    pass();
    if (i % 1000 == 0) ClearHostRequests(ctx, *tolvar);
    if (i == next || i == passes) {
      resident.emplace_back(i, ResidentKiB());
      if (i == next) next *= 10;
    }
  }
  const Cpu cpu = CpuNow() - cpu_start;
  const double thread_cpu = ThreadCpu() - thread_start;
  const double coord_cpu = ProcessCpu(coord) - coord_start, host_cpu = ProcessCpu(host) - host_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const long anon_end = ProcKiB("/proc/self/status", "RssAnon");
  rusage measured_ru{};
  getrusage(RUSAGE_SELF, &measured_ru);

  // As many passes again (a thousand at most), recorded, and their
  // exchanges written by hand once: what a pass must cost at the least,
  // reads that fall due now and then and captures published once a minute
  // included.
  auto recorder = std::make_shared<Recorder>(w.services.api.HTTP);
  const auto http = w.services.api.HTTP;
  ClearHostRequests(ctx, *tolvar);
  w.services.api.HTTP = recorder;
  const int floor_passes = std::min(passes, 1000);
  for (int i = 0; i < floor_passes; ++i) pass();
  w.services.api.HTTP = http;
  const std::vector<std::string> host_lines = HostRequests(ctx, *tolvar);
  Cpu floor_http, floor_host;
  {
    HandWrittenHttp coordinator(w.services.api.BaseURL);
    const Cpu start = CpuNow();
    for (const HttpRequest& req : recorder->requests) coordinator.Exchange(req);
    floor_http = CpuNow() - start;
  }
  {
    const Cpu start = CpuNow();
    for (const std::string& line : host_lines) HandWrittenHostExchange(host_socket, line);
    floor_host = CpuNow() - start;
  }

  const double per_pass = cpu.total() * 1000 / passes;
  const double floor_ms = (floor_http.total() + floor_host.total()) * 1000 / floor_passes;
  std::printf("passes:                %d (failures %d), sessions %zu, leases %zu\n", passes, failures,
              w.state.sessions.size(), w.state.leases.size());
  std::printf("cpu per pass:          %.3f ms (user %.3f, system %.3f)   floor %.3f ms   ratio %.2f\n", per_pass,
              cpu.user * 1000 / passes, cpu.system * 1000 / passes, floor_ms, per_pass / floor_ms);
  std::printf("  floor:               %.2f coordinator requests on one kept connection %.3f ms, "
              "%.2f agent host requests %.3f ms (a pass's, on the average)\n",
              double(recorder->requests.size()) / floor_passes, floor_http.total() * 1000 / floor_passes,
              double(host_lines.size()) / floor_passes, floor_host.total() * 1000 / floor_passes);
  std::printf("  worker thread:       %.3f ms   (the doubles, in their own processes: coordinator %.3f ms, "
              "agent host %.3f ms)\n",
              thread_cpu * 1000 / passes, coord_cpu * 1000 / passes, host_cpu * 1000 / passes);
  std::printf("wall per pass:         %.3f ms\n", wall * 1000 / passes);
  const long floor_kib = resident.front().second;
  for (const auto& [at, kib] : resident) {
    std::printf("resident at %-6d     %.1f MiB   floor (at %d) %.1f MiB   growth %+.1f MiB\n", at, MiB(kib),
                resident.front().first, MiB(floor_kib), MiB(kib - floor_kib));
  }
  std::printf("peak resident:         %.1f MiB\n", MiB(measured_ru.ru_maxrss));
  // Most of the resident set is shared library code (libcrypto, libc, the
  // libraries libcurl pulls in); what the process itself holds is anonymous.
  std::printf("anonymous at the end:  %.1f MiB\n", MiB(anon_end));
  std::printf("proportional (Pss):    %.1f MiB\n", MiB(ProcKiB("/proc/self/smaps_rollup", "Pss")));

  kill(coord, SIGTERM);
  kill(host, SIGTERM);
  waitpid(coord, nullptr, 0);
  waitpid(host, nullptr, 0);
  (void)RemoveAll(dir);
  return failures == 0 ? 0 : 1;
}
