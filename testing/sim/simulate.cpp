// velmora-simulate: a federation on one machine. N real workers, each with
// its own tmux agent host (scripted agents), tmux server, worktree roots and
// state file; one coordinator double; a bare remote per project. This
// program plays the coordinator's scheduler (it leases queued tasks, and
// every released task to another worker than the one that let it go), and
// with --chaos it also kills workers' process groups and agent hosts and
// has the double spoil a share of the answers. It prints progress, then a
// table, and exits 0 only when every task was delivered exactly once with
// every commit and file its agents made, checked on the bare remotes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "testing/sim/plan.h"
#include "testing/support/spawn.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using velmora::Context;
using velmora::DefaultRunner;
using velmora::sim::TaskPlan;

// The numbers in parentheses repeat the initial values in Options, so changing a default there
// means changing this text too.
constexpr char kUsage[] =
    "usage: velmora-simulate [--workers N] [--tasks T] [--per-worker K] [--chaos] [--seed S]\n"
    "                        [--chaos-share P] [--chaos-every MS] [--timeout SECONDS]\n"
    "                        [--step-delay MS] [--bin DIR] [--dir DIR] [--keep]\n"
    "  --workers      workers, each with its own agent host and tmux server (20)\n"
    "  --tasks        tasks, alternating between two projects (100)\n"
    "  --per-worker   tasks leased to one worker at a time (3)\n"
    "  --chaos        SIGKILL a random worker's process group or agent host every\n"
    "                 --chaos-every ms (4000) and restart it; the coordinator spoils\n"
    "                 --chaos-share of its answers (0.1)\n"
    "  --chaos-spare-starts  kill no machine whose agent host started an agent in the\n"
    "                 last 30 s that the worker has not prompted yet\n"
    "  --timeout      give up (status 1) when not everything is delivered by then (1800)\n"
    "  --bin          the programs (default: the directory of this one)\n"
    "  --dir          where everything goes (default: a new /tmp/velmora-sim.XXXXXX);\n"
    "                 removed after a clean run unless --keep\n";

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. Drive reads it at the top of each pass, so a stop request takes effect there and the
// normal shutdown in Finish still runs.
volatile sig_atomic_t g_stop = 0;
extern "C" void OnStop(int) { g_stop = 1; }

struct Options {
  // These values hold when a flag is absent. main checks the range of each number before storing
  // it, so Simulation uses them without checking again.
  int workers = 20, tasks = 100, per_worker = 3;
  bool chaos = false, keep = false;
  uint64_t seed = 1;
  double chaos_share = 0.1;
  int chaos_every_ms = 4000, timeout_s = 1800, step_delay_ms = 300;
  bool spare_starts = false;
  std::string bin, dir;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Flushes after each line so that progress shows up at once when stdout is a pipe or a file, where
// it would otherwise sit in the buffer.
void Say(Clock::time_point t0, const std::string& line) {
  std::printf("[%6.1fs] %s\n", Seconds(t0), line.c_str());
  std::fflush(stdout);
}

// ----- processes -----

// Starts argv with exactly env, output appended to log; in a process group
// of its own when group is set (so that the group can be killed whole).
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log, bool group) {
  // Stays -1 when the start fails. Ended answers -1 for such a pid, so a caller that polls sees a
  // failed start as a process that has already ended.
  pid_t pid = -1;
  const int rc = velmora::testing::SpawnLogged(argv, env, log, group, &pid);
  if (rc != 0) {
    std::fprintf(stderr, "velmora-simulate: cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

// The exit status once pid ended (128+signal when killed), reaping it.
std::optional<int> Ended(pid_t pid) {
  // A status is handed out once: waitpid reaps the process, and a later call for the same pid
  // gives nullopt, just as for a running one. Callers therefore record the end, in worker_down or
  // host_down, as soon as they see it.
  int st = 0;
  if (pid <= 0) return -1;
  if (::waitpid(pid, &st, WNOHANG) != pid) return std::nullopt;
  // A process killed by SIGKILL (9) gives 137 here, and one that returned 3 gives 3.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Polls every 20 ms until the limit. The extra check after the loop catches a process that ended
// during the last sleep, and makes a limit of zero mean one look without waiting. An empty result
// means it is still running, and the caller decides whether to kill it.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (auto st = Ended(pid)) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ended(pid);
}

// Failure and empty output both come back as an empty string, so a caller that must tell them
// apart passes ok. Inside Simulation it is called as ::Run, because the class has a Run method of
// its own.
std::string Run(std::vector<std::string> argv, const std::string& dir = "", bool* ok = nullptr) {
  auto out = velmora::RunOutput(Context::Background(), DefaultRunner(), std::move(argv), dir, /*stdout_only=*/true);
  if (ok) *ok = bool(out);
  return out ? *out : std::string();
}

// For git commands that matter only by success or failure; the output is dropped. Verify calls Run
// directly instead, because there it needs what git printed or treats a failure as a finding.
bool Git(const std::vector<std::string>& args, const std::string& dir = "") {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool ok = false;
  (void)Run(argv, dir, &ok);
  if (!ok) std::fprintf(stderr, "velmora-simulate: git %s failed in %s\n", args.empty() ? "" : args[0].c_str(), dir.c_str());
  return ok;
}

// CPU seconds (own and reaped children's) and resident memory of a process.
struct Usage {
  double cpu = 0;
  long rss_kib = 0, peak_kib = 0;
};
// Reads both files under /proc and gives nullopt when either is gone, which is normal for a
// process that ended between two samples.
std::optional<Usage> Sample(pid_t pid) {
  auto stat = velmora::ReadFile("/proc/" + std::to_string(pid) + "/stat", 8192);
  auto status = velmora::ReadFile("/proc/" + std::to_string(pid) + "/status", 65536);
  if (!stat || !status) return std::nullopt;
  // The name in parentheses may itself hold spaces or a closing parenthesis, so the split starts
  // after the last one in the line. Counting fields from the front would go wrong for such names.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f = velmora::Split(std::string_view(*stat).substr(close + 2), ' ');
  // The split starts at field 3, so field n sits at index n - 3: utime (14) is f[11] and cstime
  // (17) is f[14], which is why at least 15 entries are needed.
  if (f.size() < 15) return std::nullopt;
  // After the name: state is field 3; utime 14, stime 15, cutime 16, cstime 17.
  const double tick = double(::sysconf(_SC_CLK_TCK));
  Usage u;
  u.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
  for (const std::string& line : velmora::Split(*status, '\n')) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
    // The kernel keeps this high-water mark per process, so it starts over with each restart of a
    // worker. SampleWorker keeps the largest one seen.
    if (line.starts_with("VmHWM:")) u.peak_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

// ----- the machines -----

struct Machine {
  // Paths and names are fixed once in Setup and reused by every restart, so a restarted process
  // gets the same home, socket and state path and appends to the same log.
  std::string id, harness, dir, home, socket, server, state, projects, log, host_log;
  // Both are started as leaders of their own process groups, so a negated pid in kill reaches the
  // whole group. A value of -1 means not started, or that the start failed.
  pid_t worker = -1, host = -1;
  // Read only while the matching down flag is set; they hold the earliest moment at which Drive
  // may start the process again.
  Clock::time_point restart_worker_at{}, restart_host_at{};
  // Set once the end of the process has been seen and its status collected, and cleared by
  // StartHost and StartWorker. While a flag is set the pid is stale and must not be signalled,
  // since the system may give it to another process.
  bool worker_down = false, host_down = false;
  double cpu_done = 0, cpu_now = 0;  // of earlier runs, of the running one
  long peak_kib = 0, rss_kib = 0;
  int worker_runs = 0, host_runs = 0, unexpected_exits = 0;
};

// Runs the whole simulation on one thread: Setup builds remotes, coordinator and machines, Drive
// loops until all tasks are completed or time runs out, Verify compares the remotes with the plan,
// and Finish stops everything and gives the exit status. The methods share the machines, the last
// task list from the coordinator and the list of problems, so they must run in that order. Finish
// follows a failed Setup too, and has to cope with processes that were never started.
class Simulation {
 public:
  // Members are initialised in the order they are declared, so o_ must stay above rng_: the
  // generator takes its seed from the options already moved into o_.
  explicit Simulation(Options o) : o_(std::move(o)), rng_(o_.seed) {}

  int Run() {
    t0_ = Clock::now();
    if (!Setup()) return Finish(false);
    bool done = Drive();
    // Drive sets the time itself when everything completes; zero here means it gave up, and the
    // table then shows the time until that point.
    if (run_seconds_ == 0) run_seconds_ = Seconds(t0_);
    // The table also when something is missing: it says what.
    bool verified = !g_stop && Verify();
    return Finish(done && verified);
  }

 private:
  Options o_;
  std::mt19937_64 rng_;
  Clock::time_point t0_;
  std::string url_, server_prefix_;
  pid_t coordinator_ = -1;
  // Created in Setup once the coordinator's port is known. Get and Post use it without a check, so
  // neither may be called earlier.
  std::unique_ptr<httplib::Client> http_;
  std::vector<Machine> m_;
  std::vector<TaskPlan> plan_;
  std::map<std::string, std::string> holder_;  // task -> the worker it was last leased to
  std::map<std::string, int> relets_;
  std::set<std::string> lapsed_;  // "task@version" seen past its lease
  int pickups_elsewhere_ = 0, worker_kills_ = 0, host_kills_ = 0;
  std::map<std::string, std::string> base_env_;
  // Last answers read from the coordinator. When a read fails in Schedule, tasks_ keeps the list
  // of an earlier pass, and Count and ReportStuck work from that.
  json tasks_ = json::array(), completions_ = json::array(), releases_ = json::array(), chaos_ = json::object();
  double run_seconds_ = 0;
  // A single entry is enough to make Verify return false, even one added earlier by Drive.
  std::vector<std::string> faults_;

  std::string Path(const std::string& rel) const { return o_.dir + "/" + rel; }

  void Problem(const std::string& what) {
    faults_.push_back(what);
    std::fprintf(stderr, "velmora-simulate: %s\n", what.c_str());
  }

  // A failed connection, a status other than 200 and a body that is not JSON all give nullopt, so
  // one bad answer costs the caller a pass and not the run.
  std::optional<json> Get(const std::string& path) {
    auto r = http_->Get(path);
    if (!r || r->status != 200) return std::nullopt;
    try {
      return json::parse(r->body);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }
  bool Post(const std::string& path, const json& body) {
    auto r = http_->Post(path, body.dump(), "application/json");
    return r && r->status == 200;
  }

  bool Setup() {
    bool ok = false;
    // Checked before anything is created, because each agent host needs tmux and a missing one
    // would otherwise show only as a host that never starts listening.
    std::string version = ::Run({"tmux", "-V"}, "", &ok);
    if (!ok) {
      Problem("tmux is required (tmux -V failed); scripts/setup.sh installs it");
      return false;
    }
    if (o_.dir.empty()) {
      // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/velmora-sim.XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return Problem("cannot make a temporary directory"), false;
      o_.dir = tmpl;
    }
    if (!velmora::MkdirAll(o_.dir)) return Problem("cannot make " + o_.dir), false;
    Say(t0_, "in " + o_.dir + ": " + std::to_string(o_.workers) + " workers, " + std::to_string(o_.tasks) +
                 " tasks" + (o_.chaos ? ", chaos (seed " + std::to_string(o_.seed) + ")" : "") + ", " +
                 std::string(velmora::TrimSpace(version)));
    // One home for git's identity; each machine has its own HOME for the
    // harnesses' transcripts.
    const std::string gitconfig = Path("gitconfig");
    // Spawn passes exactly the environment it is given, so whatever the programs need must be
    // listed here. TZ matters beyond tidiness: StartInFlight reads the times in the host log as
    // UTC.
    base_env_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}, {"GIT_CONFIG_GLOBAL", gitconfig},
                 {"LANG", "C.UTF-8"}};
    ::setenv("GIT_CONFIG_GLOBAL", gitconfig.c_str(), 1);
    ::setenv("HOME", o_.dir.c_str(), 1);
    // These settings must be written before the first commit below, which needs an identity, and
    // before the first init, so that the branch pushed as main really has that name.
    if (!Git({"config", "--global", "user.name", "Velmora Sim"}) ||
        !Git({"config", "--global", "user.email", "sim@example.invalid"}) ||
        !Git({"config", "--global", "init.defaultBranch", "main"}))
      return false;
    for (const char* p : velmora::sim::kProjects) {
      // The seed clone exists to give the bare remote its first commit. Without it the machines
      // would clone an empty repository with no main to branch from.
      const std::string remote = Path(std::string(p) + ".git"), seed = Path(std::string("seed-") + p);
      if (!Git({"init", "-q", "--bare", remote}) || !Git({"clone", "-q", remote, seed})) return false;
      if (!velmora::WriteFile(seed + "/README", std::string("project ") + p + "\n")) return false;
      if (!Git({"add", "README"}, seed) || !Git({"commit", "-qm", "initial commit"}, seed) ||
          !Git({"push", "-q", "origin", "main"}, seed))
        return false;
    }
    // The same plan feeds the scenario the agents follow and the checks in Verify. The file must
    // be written before the first StartHost, which passes its path to the host.
    plan_ = velmora::sim::PlanTasks(o_.tasks);
    if (!velmora::WriteFile(Path("scenario.json"), velmora::sim::ScenarioJson(plan_, o_.step_delay_ms))) return false;

    // The coordinator.
    std::vector<std::string> argv{o_.bin + "/coordinator-double", "--port", "0", "--quiet", "--stable-capture-revisions",
                                  // Short enough that renewals happen at once.
                                  "--lease-ttl-seconds", "620"};
    // The same seed drives this program's random choices and the double's, so both are set by one
    // --seed.
    if (o_.chaos) {
      for (const std::string& a : std::vector<std::string>{"--chaos-share", std::to_string(o_.chaos_share), "--chaos-seed",
                                                         std::to_string(o_.seed), "--chaos-stall-ms", "12000"})
        argv.push_back(a);
    }
    coordinator_ = Spawn(argv, base_env_, Path("coordinator.log"), true);
    std::string first;
    // Port 0 lets the system choose a free port, and the first line of the log tells which. The
    // loop waits for the newline so that it never parses half a port number, and gives up after
    // 200 rounds of 50 ms, about 10 s.
    for (int i = 0; i < 200 && first.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto text = velmora::ReadFile(Path("coordinator.log"), 1 << 20);
      if (text && text->find('\n') != std::string::npos) first = text->substr(0, text->find('\n'));
    }
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!first.starts_with(prefix)) return Problem("the coordinator double did not start: " + first), false;
    url_ = first.substr(std::string("listening on ").size());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(first.substr(prefix.size())));
    // Thirty seconds, longer than the 12 s stall that chaos mode asks of the double.
    http_->set_read_timeout(30);

    // tmux servers are found by name outside the run's directory, so the process id keeps two
    // simulations on one machine apart: process 4242 names its first server vsim4242-w01.
    server_prefix_ = "vsim" + std::to_string(::getpid()) + "-";
    for (int i = 1; i <= o_.workers; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "w%02d", i);
      Machine m;
      m.id = id;
      // Odd machines get one harness and even ones the other, so with two or more workers both
      // kinds take part in the run.
      m.harness = i % 2 == 1 ? "claude" : "codex";
      m.dir = Path(id);
      m.home = m.dir + "/home";
      m.socket = m.dir + "/tolvar.sock";
      m.server = server_prefix_ + id;
      m.state = m.dir + "/state/worker.json";
      m.projects = m.dir + "/projects.json";
      m.log = m.dir + "/worker.log";
      m.host_log = m.dir + "/host.log";
      if (!velmora::MkdirAll(m.home)) return false;
      json projects = json::object();
      for (const char* p : velmora::sim::kProjects) {
        const std::string base = m.dir + "/base-" + p;
        if (!Git({"clone", "-q", Path(std::string(p) + ".git"), base})) return false;
        // Each machine has a clone and a worktree root of its own per project, so machines share
        // work only through the bare remotes, as separate computers would.
        projects[p] = {{"repo", base}, {"worktree_root", m.dir + "/wt-" + p}, {"remote", "origin"}};
      }
      if (!velmora::WriteFile(m.projects, projects.dump())) return false;
      m_.push_back(std::move(m));
    }
    // All hosts are up before the first worker starts, and tasks are created last. Nothing is
    // leased until Drive calls Schedule.
    for (auto& m : m_) {
      if (!StartHost(m)) return false;
    }
    for (auto& m : m_) StartWorker(m);
    for (const TaskPlan& t : plan_) {
      if (!Post("/_double/tasks", {{"id", t.id},
                                   {"project", t.project},
                                   {"title", "Simulated task " + t.id},
                                   {"description", "Parts 0 to " + std::to_string(t.rotations) + "."}}))
        return Problem("cannot create task " + t.id), false;
    }
    return true;
  }

  std::map<std::string, std::string> Env(const Machine& m) const {
    auto env = base_env_;
    env["HOME"] = m.home;
    env["CODEX_HOME"] = m.home + "/.codex";
    return env;
  }

  bool StartHost(Machine& m) {
    auto env = Env(m);
    env["VELMORA_SCRIPTED_SCENARIO"] = Path("scenario.json");
    m.host = Spawn({o_.bin + "/tolvar-tmux", "--socket", m.socket, "--tmux-name", m.server, "--scripted"}, env,
                   m.host_log, true);
    // Counted before the wait below, which compares this number with the lines in the log.
    ++m.host_runs;
    m.host_down = false;
    // The worker refuses to start without its agent host, so wait for it.
    for (int i = 0; i < 400; ++i) {
      // The socket file alone proves nothing after a kill, since the old one can still be there.
      // The log is appended to across runs and each start adds a line, so the third start is ready
      // only when the log holds three. The wait is at most about 20 s, and it holds up the whole
      // pass when called from Drive.
      if (velmora::Exists(m.socket)) {
        auto log = velmora::ReadFile(m.host_log, 64 << 20);
        if (log && log->rfind("listening on") != std::string::npos &&
            CountOf(*log, "listening on") >= size_t(m.host_runs))
          return true;
      }
      // A host that dies while starting is reported at once instead of after the full wait.
      // Returning false ends the simulation, in Setup and in Drive alike.
      if (auto st = Ended(m.host)) {
        Problem(m.id + ": the agent host exited with status " + std::to_string(*st) + " (see " + m.host_log + ")");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Problem(m.id + ": the agent host did not start listening (see " + m.host_log + ")");
    return false;
  }

  static size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by the whole length of the match, so overlapping matches are not counted, and an
    // empty search text would never end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  void StartWorker(Machine& m) {
    auto env = Env(m);
    // A restart passes the same id, token and state path as the first start, so to the coordinator
    // it is the same worker coming back.
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = m.id;
    env["VELMORA_WORKER_TOKEN"] = "sim-token-" + m.id;
    env["VELMORA_URL"] = url_;
    env["VELMORA_WORKER_TOLVAR"] = m.socket;
    env["VELMORA_WORKER_HARNESS"] = m.harness;
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = m.projects;
    env["VELMORA_WORKER_STATE"] = m.state;
    // A stalled answer ends the request well before the next pass is due.
    env["VELMORA_REQUEST_TIMEOUT"] = "10";
    m.worker = Spawn({o_.bin + "/velmora-worker"}, env, m.log, true);
    ++m.worker_runs;
    m.worker_down = false;
  }

  // The worker's CPU and memory, from its own records.
  void SampleWorker(Machine& m) {
    // A worker that is down keeps its last figures: cpu_now has been moved to cpu_done by then,
    // and the pid no longer belongs to it.
    if (m.worker_down || m.worker <= 0) return;
    if (auto u = Sample(m.worker)) {
      m.cpu_now = u->cpu;
      m.rss_kib = u->rss_kib;
      m.peak_kib = std::max(m.peak_kib, u->peak_kib);
    }
  }

  void KillWorker(Machine& m, int sig) {
    // The last sample has to come before the signal, because the entry under /proc disappears once
    // the process is reaped.
    SampleWorker(m);
    ::kill(-m.worker, sig);
    (void)WaitFor(m.worker, std::chrono::seconds(30));
    // The processor time counter starts from zero in each new process. Moving this run's share to
    // cpu_done and clearing cpu_now keeps the sum right and counts it once: runs of 4 s and 3 s
    // make 7 s.
    m.cpu_done += m.cpu_now;
    m.cpu_now = 0;
    m.worker_down = true;
  }

  // Whether the machine's agent host started an agent within the last 30 s
  // that has not been prompted since, from the host's request log.
  static bool StartInFlight(const Machine& m) {
    auto log = velmora::ReadFile(m.host_log, uint64_t(1) << 30);
    if (!log) return false;
    // Looks at the last 4 MiB only, since just the last 30 s matter and the log grows through the
    // whole run. The cut may fall inside a line.
    const std::string_view text = std::string_view(*log).substr(log->size() > (4u << 20) ? log->size() - (4u << 20) : 0);
    std::map<std::string, time_t> started;
    // Takes the text between the key and the next quote without parsing the JSON, so a name with
    // an escaped quote would be cut short. An absent key gives an empty string.
    auto value = [](std::string_view line, std::string_view key) {
      size_t at = line.find(key);
      if (at == std::string_view::npos) return std::string();
      at += key.size();
      return std::string(line.substr(at, line.find('"', at) - at));
    };
    for (const std::string& line : velmora::Split(text, '\n')) {
      if (line.find(" agent.start {") != std::string::npos) {
        std::tm tm{};
        // Parses the time at the start of the line and ignores what follows; a line that does not
        // begin with one, such as the piece left by the cut above, is skipped.
        if (::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) continue;
        started[value(line, "\"name\":\"")] = ::timegm(&tm);
      } else if (line.find(" agent.prompt {") != std::string::npos) {
        // Lines are read in order, so a prompt cancels only a start that came before it. An agent
        // started again under the same name counts from its latest start.
        started.erase(value(line, "\"target\":\""));
      }
    }
    const time_t now = ::time(nullptr);
    return std::any_of(started.begin(), started.end(), [&](const auto& s) { return now - s.second < 30; });
  }

  void Chaos(Clock::time_point now) {
    std::vector<Machine*> up;
    for (auto& m : m_) {
      // A machine with either part already down is left alone, so chaos never takes down both
      // halves of one machine at once. The host log is read only when the option asks for it, as
      // that costs a file read per machine.
      if (!m.worker_down && !m.host_down && !(o_.spare_starts && StartInFlight(m))) up.push_back(&m);
    }
    if (up.empty()) return;
    Machine& m = *up[std::uniform_int_distribution<size_t>(0, up.size() - 1)(rng_)];
    // One of four equally likely values, so about a quarter of the kills hit a host and the rest
    // hit a worker.
    const bool host = std::uniform_int_distribution<int>(0, 3)(rng_) == 0;
    // Counted from the start of the pass, so time spent waiting for the killed process to end
    // comes off the pause.
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(rng_));
    if (host) {
      // The agents run on in their tmux server; the host takes its panes back.
      ::kill(-m.host, SIGKILL);
      (void)WaitFor(m.host, std::chrono::seconds(30));
      m.host_down = true;
      // The worker keeps running without its host meanwhile. Should it exit, Drive holds its
      // restart back until the host is up again.
      m.restart_host_at = now + pause;
      ++host_kills_;
      Say(t0_, "chaos: SIGKILL " + m.id + "'s agent host; back in " + std::to_string(pause.count()) + " ms");
    } else {
      KillWorker(m, SIGKILL);
      m.restart_worker_at = now + pause;
      ++worker_kills_;
      Say(t0_, "chaos: SIGKILL " + m.id + "'s process group; back in " + std::to_string(pause.count()) + " ms");
    }
  }

  Machine* ByID(const std::string& id) {
    for (auto& m : m_) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  // Leases queued tasks: a released one to another worker than the one
  // that let it go, with its handoff; each to the least loaded worker.
  void Schedule() {
    auto tasks = Get("/_double/tasks");
    if (!tasks || !tasks->is_array()) return;
    // The load is counted afresh from the coordinator's list on each pass rather than tracked
    // here, so leases that ended in any way free their places without further bookkeeping.
    tasks_ = *tasks;
    std::map<std::string, int> load;
    for (const auto& m : m_) load[m.id] = 0;
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& t : tasks_) {
      if (t.value("state", "") != "leased" || !t.contains("lease")) continue;
      load[t["lease"].value("harness_id", "")]++;
      // strptime leaves fields it does not read untouched, so the structure is zeroed first. The
      // time is taken as UTC and anything after the seconds is ignored.
      std::tm tm{};
      const std::string until = t["lease"].value("until", "");
      if (::strptime(until.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr && ::timegm(&tm) < now_s)
        lapsed_.insert(t.value("id", "") + "@" + std::to_string(t.value("version", 0)));
    }
    for (const auto& t : tasks_) {
      if (t.value("state", "") != "queued") continue;
      const std::string id = t.value("id", "");
      // Empty for a task that was never leased, and then no worker is excluded. Otherwise it names
      // the worker that must not get the task back.
      const std::string last = holder_.count(id) ? holder_[id] : "";
      std::string pick;
      for (const auto& m : m_) {
        if (m.id == last || load[m.id] >= o_.per_worker) continue;
        // Only a strictly smaller load replaces the choice, so ties go to the earlier machine.
        // With loads w01 3, w02 1, w03 1 and a limit of 3, the task goes to w02, or to w03 if w02
        // held it last.
        if (pick.empty() || load[m.id] < load[pick]) pick = m.id;
      }
      if (pick.empty()) continue;
      json body = {{"harness_id", pick}};
      if (!last.empty()) body["handoff_ref"] = t.value("handoff_ref", "");
      // When the lease is refused or the answer is lost, neither load nor holder changes, and the
      // next pass decides again from a fresh list.
      if (!Post("/_double/tasks/" + id + "/lease", body)) continue;
      // Raised at once so that several queued tasks in one pass spread over the workers instead of
      // all going to the same one.
      load[pick]++;
      if (!last.empty()) {
        ++pickups_elsewhere_;
        ++relets_[id];
        Say(t0_, id + ": released by " + last + ", leased to " + pick + " with handoff " + t.value("handoff_ref", ""));
      }
      holder_[id] = pick;
    }
  }

  // Counts in the list fetched at the start of Schedule, so leases granted in the same pass show
  // only in the next one.
  int Count(const std::string& state) const {
    int n = 0;
    for (const auto& t : tasks_) n += t.value("state", "") == state;
    return n;
  }

  bool Drive() {
    // The first kill comes one full interval after the start of the loop, while progress and
    // samples are due at once.
    auto next_chaos = Clock::now() + std::chrono::milliseconds(o_.chaos_every_ms);
    auto next_progress = Clock::now(), next_sample = Clock::now();
    // Measured from the start of the program, so the time Setup takes counts against the limit.
    const auto deadline = t0_ + std::chrono::seconds(o_.timeout_s);
    for (;;) {
      if (g_stop) return Problem("interrupted"), false;
      const auto now = Clock::now();
      for (auto& m : m_) {
        // The host comes before the worker because the worker cannot start without it; for the
        // same reason the next check waits for host_down to clear.
        if (m.host_down && now >= m.restart_host_at) {
          if (!StartHost(m)) return false;
        }
        if (m.worker_down && !m.host_down && now >= m.restart_worker_at) StartWorker(m);
        if (!m.worker_down) {
          // Also runs right after a restart, so a worker that could not be spawned is marked down
          // before Chaos could try to signal its pid.
          if (auto st = Ended(m.worker)) {
            // What systemd would do: start it again after a moment.
            ++m.unexpected_exits;
            m.cpu_done += m.cpu_now;
            m.cpu_now = 0;
            m.worker_down = true;
            m.restart_worker_at = now + std::chrono::seconds(1);
            Say(t0_, m.id + ": the worker exited with status " + std::to_string(*st) + "; starting it again");
          }
        }
        if (!m.host_down) {
          if (auto st = Ended(m.host)) {
            m.host_down = true;
            // Host exits are logged and restarted like those of workers but are not in
            // unexpected_exits, which feeds the table's row on workers alone.
            m.restart_host_at = now + std::chrono::seconds(1);
            Say(t0_, m.id + ": the agent host exited with status " + std::to_string(*st) + "; starting it again");
          }
        }
      }
      Schedule();
      const int completed = Count("completed");
      if (now >= next_sample) {
        for (auto& m : m_) SampleWorker(m);
        next_sample = now + std::chrono::seconds(1);
      }
      if (now >= next_progress) {
        auto rel = Get("/_double/releases");
        Say(t0_, "delivered " + std::to_string(completed) + "/" + std::to_string(o_.tasks) + ", leased " +
                     std::to_string(Count("leased")) + ", queued " + std::to_string(Count("queued")) + ", rotations " +
                     std::to_string(rel ? rel->size() : 0) +
                     (o_.chaos ? ", kills " + std::to_string(worker_kills_) + " workers " +
                                     std::to_string(host_kills_) + " hosts"
                               : ""));
        next_progress = now + std::chrono::seconds(10);
      }
      // Tested before the deadline, so a run whose last task completes in the final pass counts as
      // done and not as timed out.
      if (completed == o_.tasks) break;
      if (now >= deadline) {
        Problem("not everything delivered after " + std::to_string(o_.timeout_s) + " s");
        ReportStuck();
        return false;
      }
      if (o_.chaos && now >= next_chaos) {
        Chaos(now);
        next_chaos = now + std::chrono::milliseconds(o_.chaos_every_ms);
      }
      // One pass takes at least this long, so restarts, kills and leases happen at this grain and
      // not to the millisecond.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Taken before the checks and the shutdown, so neither lowers the throughput in the table.
    run_seconds_ = Seconds(t0_);
    Say(t0_, "every task completed at the coordinator");
    return true;
  }

  // For each task not done: where it stands and what its holder's log says of it.
  void ReportStuck() {
    for (const auto& t : tasks_) {
      if (t.value("state", "") == "completed") continue;
      const std::string id = t.value("id", "");
      // A queued task has no lease, so the last known holder is used. For a task never leased that
      // name is empty, ByID finds nothing, and no log lines are shown.
      std::string who = t.contains("lease") ? t["lease"].value("harness_id", "") : holder_[id];
      std::fprintf(stderr, "  %s: %s at version %d, %s %s\n", id.c_str(), t.value("state", "").c_str(),
                   t.value("version", 0), t.contains("lease") ? "held by" : "last held by", who.c_str());
      if (Machine* m = ByID(who)) {
        auto log = velmora::ReadFile(m->log, 1 << 30);
        if (!log) continue;
        std::vector<std::string> lines;
        for (const std::string& line : velmora::Split(*log, '\n')) {
          if (line.find("task " + id + ":") != std::string::npos) lines.push_back(line);
        }
        // Prints the last six matching lines: with 10 found it starts at index 4, and with six or
        // fewer at 0. The test comes first because the subtraction is unsigned and would wrap.
        for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i)
          std::fprintf(stderr, "    %s\n", lines[i].c_str());
      }
    }
  }

  // What reached the remotes, task by task.
  struct Tally {
    // Counters for the table only. The verdict comes from faults_, so each check below that raises
    // a loss counter also calls Problem.
    int deliveries = 0, duplicates = 0, commits_lost = 0, files_lost = 0, rotations = 0, mismatched = 0;
  };

  bool Verify() {
    Tally t;
    auto completions = Get("/_double/completions"), releases = Get("/_double/releases");
    if (!completions || !releases) return Problem("cannot read the coordinator's records"), false;
    completions_ = *completions;
    releases_ = *releases;
    // Grouped by task so that each planned task finds its completions and releases directly.
    std::map<std::string, std::vector<json>> done, released;
    for (const auto& c : completions_) done[c["body"].value("task_id", "")].push_back(c);
    for (const auto& r : releases_) released[r["body"].value("task_id", "")].push_back(r);
    t.rotations = int(releases_.size());
    for (const TaskPlan& p : plan_) {
      const auto& list = done[p.id];
      // Three completions of one task count as two duplicates. The checks go on with the first of
      // them.
      if (list.size() > 1) {
        t.duplicates += int(list.size()) - 1;
        Problem(p.id + ": completed " + std::to_string(list.size()) + " times");
      }
      if (list.empty()) {
        Problem(p.id + ": never completed");
        continue;
      }
      const std::string sha = list.front()["body"].value("result_sha", "");
      const std::string remote = Path(p.project + ".git");
      const std::string branch = "velmora/" + p.id;
      // With these flags rev-parse prints nothing for a missing branch, so an empty tip means the
      // branch never reached the remote.
      const std::string tip(velmora::TrimSpace(::Run({"git", "-C", remote, "rev-parse", "--verify", "-q", branch})));
      if (tip != sha) {
        ++t.mismatched;
        Problem(p.id + ": " + branch + " on the remote is " + (tip.empty() ? "missing" : tip) + ", completed as " + sha);
        // Without a branch there is nothing more to check. When the branch exists but points
        // elsewhere, its commits and files are still compared at the tip found, so the report
        // shows whether work is missing as well.
        if (tip.empty()) continue;
      }
      ++t.deliveries;
      const std::string log = ::Run({"git", "-C", remote, "log", "--format=%s", branch});
      const auto subjects = velmora::Split(log, '\n');
      // Subjects are compared as whole lines, so one that merely contains the expected text does
      // not count. Additional commits on the branch are no problem.
      for (const std::string& s : p.subjects) {
        if (std::find(subjects.begin(), subjects.end(), s) == subjects.end()) {
          ++t.commits_lost;
          Problem(p.id + ": commit \"" + s + "\" is not on " + branch);
        }
      }
      // Every rotation's anchor (what the agent had, committed or not) is
      // in the delivered history.
      for (const auto& r : released[p.id]) {
        const std::string anchor = r["body"].value("anchor_sha", "");
        // Only the exit status tells whether the anchor is an ancestor. An anchor the remote does
        // not know makes git fail too, and so counts as lost.
        bool ok = false;
        (void)::Run({"git", "-C", remote, "merge-base", "--is-ancestor", anchor, tip}, "", &ok);
        if (!ok) {
          ++t.commits_lost;
          Problem(p.id + ": the anchor " + anchor + " of " + r.value("worker_id", "") + "'s release is not in " + branch);
        }
      }
      for (const auto& [path, text] : p.files) {
        bool ok = false;
        const std::string got = ::Run({"git", "-C", remote, "show", tip + ":" + path}, "", &ok);
        // Contents must match byte for byte. The flag separates a path that is not in the commit
        // from one that exists with other or empty content.
        if (!ok || got != text) {
          ++t.files_lost;
          Problem(p.id + ": " + path + (ok ? " holds " + velmora::Quote(got) : " is missing") + " on " + branch);
        }
      }
    }
    // Read before the table is printed, which lists these counters. If the read fails the row
    // stays empty and the verdict is unaffected.
    if (auto c = Get("/_double/chaos")) chaos_ = *c;
    PrintTable(t);
    return faults_.empty();
  }

  void PrintTable(const Tally& t) {
    double cpu = 0;
    long peak = 0, rss = 0;
    int restarts = 0;
    for (auto& m : m_) {
      cpu += m.cpu_done + m.cpu_now;
      // The peak is that of the largest single worker, while current memory is added up over all
      // of them, so the two figures do not compare directly.
      peak = std::max(peak, m.peak_kib);
      rss += m.rss_kib;
      restarts += m.unexpected_exits;
    }
    int planned = 0;
    for (const auto& p : plan_) planned += p.rotations;
    const double minutes = run_seconds_ / 60;
    auto row = [](const char* what, const std::string& value) { std::printf("  %-34s %s\n", what, value.c_str()); };
    // The format is chosen at run time and must take exactly one double. Results longer than 63
    // characters are cut.
    auto fmt = [](const char* f, double v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, f, v);
      return std::string(buf);
    };
    std::printf("\n%s federation: %d workers, %s\n", o_.chaos ? "chaos" : "calm", o_.workers, o_.dir.c_str());
    row("tasks", std::to_string(o_.tasks));
    row("rotations (planned)", std::to_string(t.rotations) + " (" + std::to_string(planned) + ")");
    row("pickups on another machine", std::to_string(pickups_elsewhere_));
    row("deliveries verified on the remotes", std::to_string(t.deliveries) + "/" + std::to_string(o_.tasks));
    row("duplicates", std::to_string(t.duplicates));
    row("commits lost", std::to_string(t.commits_lost));
    row("files lost", std::to_string(t.files_lost));
    row("branches not at the result", std::to_string(t.mismatched));
    row("leases that lapsed", std::to_string(lapsed_.size()));
    if (o_.chaos) {
      row("workers killed (SIGKILL, group)", std::to_string(worker_kills_));
      row("agent hosts killed", std::to_string(host_kills_));
      std::string spoiled;
      for (const auto& [k, v] : chaos_.items()) spoiled += (spoiled.empty() ? "" : ", ") + k + " " + v.dump();
      row("coordinator answers spoiled", spoiled);
    }
    row("workers' own exits (restarted)", std::to_string(restarts));
    row(t.deliveries == o_.tasks ? "time to deliver everything" : "time until it gave up", fmt("%.0f s", run_seconds_));
    // What the agents' pace alone allows: each task's steps at the step
    // delay, one 5 s pass to start it and two for each rotation (the
    // request, then the release), with as many tasks at once as the
    // workers take.
    double busy_s = 0;
    // At a 300 ms delay a task with one rotation costs 9 * 0.3 + 5 * 3 = 17.7 s, and one with two
    // costs 13 * 0.3 + 5 * 5 = 28.9 s.
    for (const auto& p : plan_) busy_s += (4.0 * (p.rotations + 1) + 1) * o_.step_delay_ms / 1000 + 5.0 * (1 + 2 * p.rotations);
    const double at_once = std::min(o_.tasks, o_.workers * o_.per_worker);
    // With the default 100 tasks, 67 rotate once and 33 twice, 2139.6 s in all. Sixty run at once
    // (20 workers with 3 each), which gives 60 * 60 * 100 / 2139.6, about 168 tasks a minute.
    const double ceiling = busy_s > 0 ? 60 * at_once * o_.tasks / busy_s : 0;
    row("throughput", fmt("%.1f tasks/minute", minutes > 0 ? o_.tasks / minutes : 0) +
                          fmt(" (the agents' pace allows %.1f)", ceiling));
    // The share is averaged over all workers and the whole run: 120 s of processor time in a 600 s
    // run with 20 workers is 1% of a core each.
    row("workers' CPU (with git children)",
        fmt("%.1f s", cpu) + fmt(" total, %.2f%% of a core per worker", run_seconds_ > 0 ? 100 * cpu / run_seconds_ / o_.workers : 0));
    row("workers' memory", fmt("peak RSS %.1f MiB (largest), ", double(peak) / 1024) +
                               fmt("%.1f MiB now (all)", double(rss) / 1024));
    // Repeats the main figures on one line with fixed keys and no units in the values, which is
    // easy to pick out of the output by a program.
    std::printf("SIM tasks_per_minute=%.2f ceiling_tasks_per_minute=%.2f cpu_s=%.2f peak_rss_kib=%ld\n",
                minutes > 0 ? o_.tasks / minutes : 0, ceiling, cpu, peak);
  }

  int Finish(bool ok) {
    // Workers first (SIGTERM: a clean stop), then the hosts, which close
    // their sessions and the tmux server, then the coordinator.
    for (auto& m : m_) {
      // All workers get the signal before the first wait, so they wind down side by side. It goes
      // to the worker alone and not to its group, which leaves the worker to end its own children;
      // the group is killed only if that takes too long.
      if (!m.worker_down && m.worker > 0) ::kill(m.worker, SIGTERM);
    }
    for (auto& m : m_) {
      if (m.worker_down || m.worker <= 0) continue;
      auto st = WaitFor(m.worker, std::chrono::seconds(20));
      if (!st) {
        ::kill(-m.worker, SIGKILL);
        (void)WaitFor(m.worker, std::chrono::seconds(10));
        Problem(m.id + ": the worker did not stop within 20 s of SIGTERM");
        ok = false;
      } else if (*st != 0 && ok) {
        Problem(m.id + ": the worker ended with status " + std::to_string(*st) + " on SIGTERM");
        ok = false;
      }
    }
    for (auto& m : m_) {
      // Hosts are signalled only after all workers have ended or been killed, because a worker
      // stopping cleanly may still need its host.
      if (!m.host_down && m.host > 0) ::kill(m.host, SIGTERM);
    }
    for (auto& m : m_) {
      if (m.host_down || m.host <= 0) continue;
      if (!WaitFor(m.host, std::chrono::seconds(20))) {
        ::kill(-m.host, SIGKILL);
        (void)WaitFor(m.host, std::chrono::seconds(10));
      }
      (void)::Run({"tmux", "-L", m.server, "kill-server"});
    }
    if (coordinator_ > 0) {
      ::kill(coordinator_, SIGTERM);
      // The two calls after the condition are joined by a comma, so both belong to the if: the
      // group is killed and then reaped.
      if (!WaitFor(coordinator_, std::chrono::seconds(10))) ::kill(-coordinator_, SIGKILL), (void)WaitFor(coordinator_, std::chrono::seconds(5));
    }
    // Only a passing run is removed, so the logs and repositories behind a failure stay for
    // inspection. A directory given with --dir is removed as well unless --keep is set.
    if (ok && !o_.keep && !o_.dir.empty()) {
      (void)velmora::RemoveAll(o_.dir);
    } else if (!o_.dir.empty()) {
      std::printf("everything is kept in %s\n", o_.dir.c_str());
    }
    std::printf("%s\n", ok ? "PASS: every task delivered once, with every commit and file" : "FAIL");
    return ok ? 0 : 1;
  }
};

bool ParseInt(const char* text, long long lo, long long hi, long long& out) {
  // The first test below rejects text without digits, the second rejects trailing characters as in
  // "12x", and both bounds are allowed values. out is written even when the result is false, so it
  // must not be used then.
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has = i + 1 < argc;
    long long n = 0;
    // Moves on to the value only if there is one. It stands after the name test in each condition,
    // so it runs at most once per flag. A value out of range makes the condition false, no later
    // name matches, and the flag ends in the bad argument branch.
    auto num = [&](long long lo, long long hi) { return has && ParseInt(argv[++i], lo, hi, n); };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--workers" && num(1, 200)) {
      o.workers = int(n);
    } else if (arg == "--tasks" && num(1, 10000)) {
      o.tasks = int(n);
    } else if (arg == "--per-worker" && num(1, 100)) {
      o.per_worker = int(n);
    } else if (arg == "--seed" && num(0, INT64_MAX)) {
      o.seed = uint64_t(n);
    } else if (arg == "--chaos-every" && num(100, 3600000)) {
      o.chaos_every_ms = int(n);
    } else if (arg == "--timeout" && num(1, 86400)) {
      o.timeout_s = int(n);
    } else if (arg == "--step-delay" && num(0, 60000)) {
      o.step_delay_ms = int(n);
    } else if (arg == "--chaos-share" && has) {
      char* end = nullptr;
      o.chaos_share = std::strtod(argv[++i], &end);
      // Written as a negated range so that "nan" is refused too: every comparison with it is
      // false.
      if (*end != '\0' || !(o.chaos_share >= 0 && o.chaos_share <= 1)) {
        std::fprintf(stderr, "velmora-simulate: --chaos-share wants a number from 0 to 1\n%s", kUsage);
        return 2;
      }
    } else if (arg == "--chaos-spare-starts") {
      o.spare_starts = true;
    } else if (arg == "--chaos") {
      o.chaos = true;
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--bin" && has) {
      o.bin = argv[++i];
    } else if (arg == "--dir" && has) {
      o.dir = argv[++i];
    } else {
      std::fprintf(stderr, "velmora-simulate: bad argument %s\n%s", velmora::Quote(arg).c_str(), kUsage);
      return 2;
    }
  }
  if (o.bin.empty()) {
    char self[4096];
    // readlink does not end the text with a zero byte, so one byte is kept free for the terminator
    // added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    o.bin = velmora::DirName(self);
  }
  // Installed before the simulation starts any process, so an interrupt leads to an orderly
  // shutdown instead of leaving workers, hosts and tmux servers running.
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  // A peer that closes its connection then shows up as a failed request, which Get and Post
  // report, instead of ending this program.
  std::signal(SIGPIPE, SIG_IGN);
  return Simulation(o).Run();
}
