// The worker binary's start-up: every fatal message with exit status 1,
// registration against the coordinator double, and stopping on signals.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "internal/platform/files.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/child.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One log line: local date and time, a blank, the message.
void ExpectFatal(const RunResult& r, const std::string& message) {
  // Status 1 is the worker's exit for a refused start. The checks here are EXPECT, so one failing
  // row still reports its output and the remaining rows run.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(RE2::FullMatch(r.output, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?s:(.*))\n)"))
      << "not one log line: " << r.output;
  // The blank in front and the newline behind tie the message to the end of its line: a log line
  // that goes on after the expected text fails, even if it begins with it.
  EXPECT_NE(r.output.find(" " + message + "\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kWorkerToken), std::string::npos) << "token leaked";
  EXPECT_EQ(r.output.find(kAdmitToken), std::string::npos) << "token leaked";
}

// Each row takes a complete environment, removes and overrides some settings, runs the worker to
// its end and compares the one message it dies with. The coordinator address refuses connections,
// so a row that passes every configuration check still ends, with a connection error.
TEST(StartUp, FatalConfigurationMessages) {
  TempDir dir;
  WriteTestFile(dir.Path("not-json.json"), "{projects");
  // Valid JSON, but not an object keyed by project, so it must fail as a parse error just as the
  // broken text above does.
  WriteTestFile(dir.Path("array.json"), "[]");
  WriteTestFile(dir.Path("wrong-type.json"), R"({"p":{"repo":["x"],"worktree_root":"/w","remote":"o"}})");
  // The raw string keeps the backslash, so JSON decodes the key to a p, a line break and a 1. The
  // expected message quotes it back in escaped form, which keeps the log entry on one line. The
  // empty worktree_root counts as missing.
  WriteTestFile(dir.Path("incomplete.json"), R"({"p\n1":{"repo":"/r","worktree_root":"","remote":"o"}})");
  WriteTestFile(dir.Path("good.json"), R"({"p":{"repo":"/r","worktree_root":"/w","remote":"o"}})");
  // One row: unset is applied before set, so a key named in both would end up set.
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    // Must not be empty, as the loop looks at its last character. A message ending in a blank is a
    // prefix whose remainder is not pinned, such as a parser's own wording; the bare address is
    // likewise only searched for. Any other text must match to the end of the line.
    std::string message;
  };
  // The first row removes both the id and the url and expects the url message, which pins the
  // order of those two checks. In the row with odd token bytes the explicit length 10 covers tok,
  // CR, LF, the five characters of the header-like text and the final control byte.
  const Case kCases[] = {
      {"id and url missing", {}, {"VELMORA_WORKER_ID", "VELMORA_URL"}, "VELMORA_URL required"},
      {"token empty", {{"VELMORA_WORKER_TOKEN", ""}}, {}, "VELMORA_WORKER_TOKEN required"},
      {"config unreadable", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("missing.json")}}, {},
       "read VELMORA_WORKER_PROJECT_CONFIG_FILE: open " + dir.Path("missing.json") + ": No such file or directory"},
      {"config file is a directory", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.path()}}, {},
       "read VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {"config not json", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("not-json.json")}}, {},
       "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {"config array", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("array.json")}}, {},
       "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {"project of wrong type", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("wrong-type.json")}}, {},
       "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {"project incomplete", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("incomplete.json")}}, {},
       "project \"p\\n1\" requires repo, worktree_root, and remote"},
      // A file that names every repository needs no default settings: start-up
      // goes on to the (unreachable) coordinator.
      {"config file names every repository", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("good.json")}},
       {"VELMORA_REPO", "VELMORA_WORKTREE_ROOT", "VELMORA_GIT_REMOTE"}, "127.0.0.1:1"},
      {"unknown harness", {{"VELMORA_WORKER_HARNESS", "gemini"}}, {},
       "VELMORA_WORKER_HARNESS: want claude, codex or opencode, got \"gemini\""},
      {"threshold as a percentage", {{"VELMORA_OCCUPANCY_HARD", "80%"}}, {},
       "VELMORA_OCCUPANCY_HARD: want a fraction between 0 and 1 (exclusive), got \"80%\""},
      {"project list needs root", {{"VELMORA_WORKER_PROJECTS", "a,b"}}, {"VELMORA_WORKTREE_ROOT"},
       "VELMORA_WORKTREE_ROOT required"},
      {"remote", {}, {"VELMORA_GIT_REMOTE"}, "VELMORA_GIT_REMOTE required"},
      {"url", {}, {"VELMORA_URL"}, "VELMORA_URL required"},
      {"tolvar id", {}, {"VELMORA_WORKER_TOLVAR_ID"}, "VELMORA_WORKER_TOLVAR_ID required"},
      {"harness", {}, {"VELMORA_WORKER_HARNESS"}, "VELMORA_WORKER_HARNESS required"},
      {"tolvar", {}, {"VELMORA_WORKER_TOLVAR"}, "VELMORA_WORKER_TOLVAR required"},
      {"owner differs in case", {{"VELMORA_WORKER_TOLVAR_ID", "Worker-1"}}, {},
       "VELMORA_WORKER_ID must equal VELMORA_WORKER_TOLVAR_ID so leases and offline recovery have one owner"},
      {"odd bytes in token", {{"VELMORA_WORKER_TOKEN", std::string("tok\r\nX: 1\x01", 10)}}, {},
       "VELMORA_WORKER_TOKEN must not contain control characters"},
      {"coordinator refuses connections", {{"VELMORA_URL", "http://127.0.0.1:1"}}, {}, "127.0.0.1:1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, so no change carries over to the next.
    auto env = WorkerEnv(dir, "http://127.0.0.1:1", dir.Path("tolvar.sock"));
    for (const auto& k : c.unset) env.erase(k);
    for (const auto& [k, v] : c.set) env[k] = v;
    RunResult r = RunProgram({WorkerBinary()}, env);
    // ExpectFatal would look for a newline straight after the message and so fail on these rows,
    // where further detail follows the expected text or surrounds it.
    if (c.message.back() == ' ' || c.message == "127.0.0.1:1") {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find(kWorkerToken), std::string::npos);
    } else {
      ExpectFatal(r, c.message);
    }
  }
}

// A state file a newer worker wrote stops this one before it registers,
// and is found afterwards exactly as it was.
TEST(StartUp, StateFileOfANewerFormatIsRefusedAndKept) {
  TempDir dir;
  const std::string path = dir.Path("state/worker.json");
  const std::string newer = R"({"version":2,"cursor":9,"sessions":{},"tasks":{},"leases":{}})";
  WriteTestFile(path, newer);
  // With an unreachable coordinator, a worker that accepted the file would die of a connection
  // error instead, so the message checked below also shows that it stopped earlier.
  RunResult r = RunProgram({WorkerBinary()}, WorkerEnv(dir, "http://127.0.0.1:1", dir.Path("tolvar.sock")));
  ExpectFatal(r, "state file " + path + ": format version 2 is newer than this worker reads (1); it is left as it "
                 "is: run a worker that reads it, or move it away");
  // Compared byte for byte: a worker that merely parsed the file and wrote it back in another
  // layout or version would fail here.
  EXPECT_EQ(ReadTestFile(path), newer);
  // The full listing also rules out a backup or temporary file left beside the state file.
  EXPECT_EQ(ListDir(dir.Path("state")).value(), std::vector<std::string>{"worker.json"});
}

// googletest builds a new fixture for each test, so every test has its own directory and its own
// coordinator with no recorded requests or faults from another.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }
  std::map<std::string, std::string> Env() {
    // The two trailing slashes are deliberate: the request target is later compared with a path
    // that has a single leading slash, so the worker has to join the two properly. No agent host
    // listens on the socket path, and registration must succeed without one.
    return WorkerEnv(dir_, coordinator_.url() + "//", dir_.Path("tolvar.sock"));
  }
  TempDir dir_;
  CoordinatorDouble coordinator_;
};

TEST_F(Registration, SendsTheSixKeysWithTheAdmitTokenAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The coordinator outlives both rounds; without this the first recorded request in the second
    // round would be the one from the first.
    coordinator_.ClearRequests();
    auto env = Env();
    env["VELMORA_FEDERATION_ADMIT_TOKEN"] = kAdmitToken;
    // Unsorted and with a blank after the comma: the body checked below must carry the names
    // trimmed and in alphabetical order.
    env["VELMORA_WORKER_PROJECTS"] = "zeta, alpha";
    // A log for each signal, so the wait below cannot be satisfied by the registration line of the
    // previous round.
    Child worker({WorkerBinary()}, env, dir_.Path("worker-" + std::to_string(sig) + ".log"));
    ASSERT_TRUE(worker.WaitForLog("registered as worker-1", seconds(20))) << worker.Log();

    auto requests = coordinator_.Requests();
    ASSERT_FALSE(requests.empty());
    const RecordedRequest& reg = requests.front();
    EXPECT_EQ(reg.method, "POST");
    EXPECT_EQ(reg.target, "/v1/federation/workers");
    EXPECT_EQ(reg.Header("Authorization"), std::string("Bearer ") + kAdmitToken);
    EXPECT_FALSE(reg.HasHeader("X-Velmora-Worker"));
    EXPECT_EQ(reg.Header("Content-Type"), "application/json");
    // ordered_json keeps the keys in the order they were sent. Plain json would sort them and hide
    // a change in the order on the wire.
    auto body = nlohmann::ordered_json::parse(reg.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "build", "capacity", "id", "supported_projects", "token"}));
    EXPECT_EQ(body["address"], "");
    EXPECT_EQ(body["capacity"], 1);
    EXPECT_EQ(body["id"], "worker-1");
    EXPECT_EQ(body["supported_projects"], nlohmann::ordered_json::array({"alpha", "zeta"}));
    EXPECT_EQ(body["token"], kWorkerToken);
    std::vector<std::string> build_keys;
    for (const auto& [k, v] : body["build"].items()) build_keys.push_back(k);
    EXPECT_EQ(build_keys, (std::vector<std::string>{"revision", "time", "dirty"}));

    worker.Signal(sig);
    auto status = worker.Wait(seconds(10));
    // Wait gives an empty value if the worker is still running after ten seconds, so this must
    // hold before the status is read.
    ASSERT_TRUE(status.has_value()) << "worker did not stop";
    EXPECT_EQ(*status, 0) << worker.Log();
    EXPECT_EQ(worker.Log().find(kWorkerToken), std::string::npos);
    EXPECT_EQ(worker.Log().find(kAdmitToken), std::string::npos);
  }
}

TEST_F(Registration, WithoutAdmitTokenThereIsNoAuthorization) {
  auto env = Env();
  Child worker({WorkerBinary()}, env, dir_.Path("worker.log"));
  ASSERT_TRUE(worker.WaitForLog("registered as worker-1", seconds(20))) << worker.Log();
  auto reg = coordinator_.Requests().front();
  EXPECT_FALSE(reg.HasHeader("Authorization"));
  // With no projects configured the key must still be sent, as an empty array: a missing key or a
  // null would not compare equal.
  EXPECT_EQ(nlohmann::json::parse(reg.body)["supported_projects"], nlohmann::json::array());
  EXPECT_NE(worker.Log().find("no VELMORA_WORKER_PROJECT_CONFIG_FILE/VELMORA_WORKER_PROJECTS; registering with no supported projects"),
            std::string::npos);
  worker.Signal(SIGTERM);
  // An empty result from a timed-out Wait is unequal to 0, so this one check covers both a worker
  // that hangs and one that exits with an error.
  EXPECT_EQ(worker.Wait(seconds(10)), 0);
}

TEST_F(Registration, RefusedOrBrokenCoordinatorEndsTheProcess) {
  struct Case {
    const char* name;
    Fault fault;
    std::string message;  // found in the one log line
  };
  const std::string registration = "/v1/federation/workers";
  Fault refused = FaultAt(registration, Fault::Kind::kStatus);
  refused.status = 403;
  // The blanks in front and the newlines behind must be trimmed, while the inner newline must
  // appear escaped, so that a refusal from the coordinator stays on one log line.
  refused.body = "  <html>forbidden\nhere</html>\n\n";
  // A coordinator that echoes the request, tokens and all, in its refusal.
  Fault echoing = refused;
  // Each token must be replaced by [redacted] with the text around it left intact, which the
  // expected message spells out.
  echoing.body = std::string("admission refused for Bearer ") + kAdmitToken + " with token " + kWorkerToken;
  const Case kCases[] = {
      {"refused", refused, "federation register: 403 Forbidden: <html>forbidden\\nhere</html>\n"},
      {"refused with the tokens echoed", echoing,
       "federation register: 403 Forbidden: admission refused for Bearer [redacted] with token [redacted]\n"},
      {"hangs past the request bound", FaultAt(registration, Fault::Kind::kHang), "Post \""},
      {"closes the connection", FaultAt(registration, Fault::Kind::kClose), "Post \""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's fault, which could otherwise still answer this row's registration.
    coordinator_.ResetFaults();
    coordinator_.AddFault(c.fault);
    auto env = Env();
    // A short request bound makes the hanging row end soon. The ten seconds allowed below leave
    // room for a slow machine yet fail a worker that keeps retrying until RunProgram's limit of
    // twenty.
    env["VELMORA_REQUEST_TIMEOUT"] = "1";
    env["VELMORA_FEDERATION_ADMIT_TOKEN"] = kAdmitToken;
    auto started = std::chrono::steady_clock::now();
    RunResult r = RunProgram({WorkerBinary()}, env, seconds(20));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
    ExpectCleanWorkerLog(r.output, {kWorkerToken, kAdmitToken});
  }
}

// A stop while the coordinator has not answered the registration ends the
// worker at once and cleanly, as one in the loop does.
TEST_F(Registration, AStopDuringRegistrationEndsCleanly) {
  coordinator_.AddFault(FaultAt("/v1/federation/workers", Fault::Kind::kHang));
  Child worker({WorkerBinary()}, Env(), dir_.Path("worker.log"));
  // Waits until the coordinator holds the unanswered request, so that the signal surely lands
  // during registration and not before it.
  ASSERT_TRUE(Eventually([&] { return coordinator_.HangingRequests() == 1; }, seconds(10))) << worker.Log();
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(5)), 0) << worker.Log();
  EXPECT_NE(worker.Log().find("stopping before registration\n"), std::string::npos) << worker.Log();
}

// The operator's command line: help and version answer without any
// configuration; check reports every finding and its verdict in the status.
TEST_F(Registration, HelpVersionAndCheck) {
  // Only PATH is set, so an answer that first demanded the required settings would fail here.
  RunResult help = RunProgram({WorkerBinary(), "--help"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(help.status, 0) << help.output;
  for (const char* name : {"VELMORA_WORKER_ID", "VELMORA_WORKER_HARNESS", "VELMORA_OCCUPANCY_HARD", "check", "drain"}) {
    EXPECT_NE(help.output.find(name), std::string::npos) << name;
  }
  RunResult version = RunProgram({WorkerBinary(), "--version"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(version.status, 0);
  // The anchors cover the whole output, so nothing else may be printed, and each of the three
  // fields must be non-empty and free of blanks.
  EXPECT_TRUE(RE2::PartialMatch(version.output, R"(^velmora-worker revision \S+ built \S+ dirty \S+\n$)"))
      << version.output;
  RunResult bad = RunProgram({WorkerBinary(), "chek"}, {{"PATH", "/usr/bin:/bin"}});
  // Status 2 sets a mistyped command apart from the 1 used for failed start-ups and checks.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("velmora-worker: unknown command \"chek\""), std::string::npos) << bad.output;

  GitRepo git(dir_.Path("git"));
  auto env = Env();
  env["VELMORA_WORKER_PROJECTS"] = "alpha";
  env["VELMORA_REPO"] = git.base();
  env["VELMORA_FEDERATION_ADMIT_TOKEN"] = kAdmitToken;
  // The identity of the tests' repositories comes from their environment.
  for (const auto& [k, v] : git.Env()) env[k] = v;
  // One run must show passing and failing findings together: the missing agent host may not keep
  // the checkout, identity and coordinator from being reported.
  RunResult found = RunProgram({WorkerBinary(), "check"}, env, seconds(20));
  EXPECT_EQ(found.status, 1) << "no agent host answers: " << found.output;
  for (const std::string& line : {"ok:      project \"alpha\": base checkout " + git.base(),
                                 std::string("ok:      coordinator ") + coordinator_.url() + "//: registration accepted",
                                 "problem: agent host " + dir_.Path("tolvar.sock") + ": "}) {
    EXPECT_NE(found.output.find(line), std::string::npos) << line << "\n" << found.output;
  }
  EXPECT_NE(found.output.find("ok:      project \"alpha\": git identity"), std::string::npos) << found.output;
  EXPECT_EQ(found.output.find(kWorkerToken), std::string::npos);
  EXPECT_EQ(found.output.find(kAdmitToken), std::string::npos);

  // Removes the identity given by the environment; the settings below then shut out the system,
  // global and home configuration, so the identity of the machine running the test cannot stand in
  // for it.
  for (const char* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    env.erase(key);
  }
  env["HOME"] = dir_.Path("empty-home");
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  RunResult nameless = RunProgram({WorkerBinary(), "check"}, env, seconds(20));
  // The absent agent host already makes this 1, so it is the text checked next that proves the
  // missing identity was noticed.
  EXPECT_EQ(nameless.status, 1);
  EXPECT_NE(nameless.output.find("problem: project \"alpha\": git identity: no author identity"), std::string::npos)
      << nameless.output;
}

// Under a Type=notify unit the worker says when it is ready, pings the
// watchdog from every pass, and says when it stops.
TEST_F(Registration, TellsTheServiceManagerReadyWatchdogAndStopping) {
  const std::string path = dir_.Path("notify");
  // A datagram socket keeps message boundaries, so each recv returns exactly one notification.
  // Close-on-exec keeps the worker from inheriting the test's end.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Bound before the worker starts, so that its first notification already has a receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounds each recv: a worker that stays silent ends the loop and fails the final comparison
  // instead of blocking the test.
  timeval wait{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto env = Env();
  env["NOTIFY_SOCKET"] = path;
  Child worker({WorkerBinary()}, env, dir_.Path("worker.log"));
  std::vector<std::string> got;
  char buf[128];
  // Three messages are the ready notice and two pings; the second ping shows that they repeat and
  // are not sent just once at start-up.
  while (got.size() < 3) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, size_t(n));
  }
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(10)), 0);
  // The stop notice stays queued in the socket after its sender has exited, so it can be read once
  // the worker is gone.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) got.emplace_back(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"})) << worker.Log();
}

}  // namespace
}  // namespace velmora::testing
