// The worker binary's start-up: every fatal message with exit status 1,
// registration against the coordinator double, and stopping on signals.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include "internal/platform/files.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One log line: local date and time, a blank, the message.
void ExpectFatal(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(RE2::FullMatch(r.output, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?s:(.*))\n)"))
      << "not one log line: " << r.output;
  EXPECT_NE(r.output.find(" " + message + "\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kWorkerToken), std::string::npos) << "token leaked";
  EXPECT_EQ(r.output.find(kAdmitToken), std::string::npos) << "token leaked";
}

TEST(StartUp, FatalConfigurationMessages) {
  TempDir dir;
  WriteTestFile(dir.Path("not-json.json"), "{projects");
  WriteTestFile(dir.Path("array.json"), "[]");
  WriteTestFile(dir.Path("wrong-type.json"), R"({"p":{"repo":["x"],"worktree_root":"/w","remote":"o"}})");
  WriteTestFile(dir.Path("incomplete.json"), R"({"p\n1":{"repo":"/r","worktree_root":"","remote":"o"}})");
  WriteTestFile(dir.Path("good.json"), R"({"p":{"repo":"/r","worktree_root":"/w","remote":"o"}})");
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string message;
  };
  const Case kCases[] = {
      {"id and url missing", {}, {"VELMORA_WORKER_ID", "VELMORA_URL"}, "VELMORA_WORKER_ID required"},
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
      {"config file still needs repo", {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", dir.Path("good.json")}},
       {"VELMORA_REPO"}, "VELMORA_REPO required"},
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
    auto env = WorkerEnv(dir, "http://127.0.0.1:1", dir.Path("tolvar.sock"));
    for (const auto& k : c.unset) env.erase(k);
    for (const auto& [k, v] : c.set) env[k] = v;
    RunResult r = RunProgram({WorkerBinary()}, env);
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
  RunResult r = RunProgram({WorkerBinary()}, WorkerEnv(dir, "http://127.0.0.1:1", dir.Path("tolvar.sock")));
  ExpectFatal(r, "state file " + path + ": format version 2 is newer than this worker reads (1); it is left as it "
                 "is: run a worker that reads it, or move it away");
  EXPECT_EQ(ReadTestFile(path), newer);
  EXPECT_EQ(ListDir(dir.Path("state")).value(), std::vector<std::string>{"worker.json"});
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }
  std::map<std::string, std::string> Env() {
    return WorkerEnv(dir_, coordinator_.url() + "//", dir_.Path("tolvar.sock"));
  }
  TempDir dir_;
  CoordinatorDouble coordinator_;
};

TEST_F(Registration, SendsTheSixKeysWithTheAdmitTokenAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    coordinator_.ClearRequests();
    auto env = Env();
    env["VELMORA_FEDERATION_ADMIT_TOKEN"] = kAdmitToken;
    env["VELMORA_WORKER_PROJECTS"] = "zeta, alpha";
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
  EXPECT_EQ(nlohmann::json::parse(reg.body)["supported_projects"], nlohmann::json::array());
  EXPECT_NE(worker.Log().find("no VELMORA_WORKER_PROJECT_CONFIG_FILE/VELMORA_WORKER_PROJECTS; registering with no supported projects"),
            std::string::npos);
  worker.Signal(SIGTERM);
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
  refused.body = "  <html>forbidden\nhere</html>\n\n";
  // A coordinator that echoes the request, tokens and all, in its refusal.
  Fault echoing = refused;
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
    coordinator_.ResetFaults();
    coordinator_.AddFault(c.fault);
    auto env = Env();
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

}  // namespace
}  // namespace velmora::testing
