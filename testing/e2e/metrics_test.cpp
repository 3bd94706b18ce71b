// The worker binary's metrics endpoint: served while it runs when
// VELMORA_METRICS_ADDR is set, refused at start-up when it cannot be.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>

#include "internal/platform/socket.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// Starts the worker binary with VELMORA_METRICS_ADDR set and checks both outcomes. In the good
// case the test learns the port from the worker's log and queries it over HTTP until the first
// pass is counted; in the bad case it runs the worker to its end and checks the message and that
// the coordinator received nothing. The fixture starts no agent host, which the reachability gauge
// of 0 relies on.
class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }
  std::map<std::string, std::string> Env() { return WorkerEnv(dir_, coordinator_.url(), dir_.Path("tolvar.sock")); }
  TempDir dir_;
  CoordinatorDouble coordinator_;
};

TEST_F(MetricsEndpoint, TheRunningWorkerServesItsPassesAndHealthOnLoopback) {
  auto env = Env();
  // Port 0 lets the system pick a free port, so the test has to read the real one from the log.
  env["VELMORA_METRICS_ADDR"] = "0";
  Child worker({WorkerBinary()}, env, dir_.Path("worker.log"));
  ASSERT_TRUE(worker.WaitForLog("registered as worker-1", seconds(20))) << worker.Log();
  int port = 0;
  // Matched once without waiting: the worker must have logged its metrics address before it
  // registered.
  ASSERT_TRUE(RE2::PartialMatch(worker.Log(), R"(metrics: serving /metrics and /healthz on 127\.0\.0\.1:(\d+)\n)", &port))
      << worker.Log();

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10);
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  // The first pass follows the registration at once.
  std::string text;
  // The scrape is kept in text so that the checks below read the very one that satisfied the wait.
  // The count must be exactly 1, so the scrape has to land before the second pass ends.
  ASSERT_TRUE(Eventually(
      [&] {
        auto scrape = c.Get("/metrics");
        text = scrape ? scrape->body : "";
        return text.find("\nvelmora_worker_pass_duration_seconds_count 1\n") != std::string::npos;
      },
      seconds(20)))
      << text;
  // The pass counts as ok although the agent host is unreachable.
  EXPECT_NE(text.find("\nvelmora_worker_passes_total{result=\"ok\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvelmora_worker_agent_host_reachable 0\n"), std::string::npos) << "no agent host runs";
  EXPECT_NE(text.find("velmora_worker_coordinator_request_duration_seconds_count{route=\"/v1/federation/workers/{id}/heartbeat\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("worker-1"), std::string::npos) << "no ID in a label";
  EXPECT_EQ(text.find(kWorkerToken), std::string::npos);

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(10)), 0) << worker.Log();
  EXPECT_FALSE(DialTCP("127.0.0.1:" + std::to_string(port), seconds(2))) << "still served after the exit";
}

TEST_F(MetricsEndpoint, AnAddressThatCannotBeServedEndsStartUpBeforeRegistering) {
  // The listener stays open for the whole test, which keeps its port occupied for the second case.
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Text();
  const int port = LocalPort(taken->get()).value();
  struct Case {
    const char* name;
    std::string addr;
    std::string message;
  };
  // The first address is refused when it is parsed, the second only when the worker tries to bind
  // it.
  const Case kCases[] = {
      {"not an address", "[::1]:9464",
       "VELMORA_METRICS_ADDR: want [host:]port, host an IPv4 address or localhost, got \"[::1]:9464\""},
      {"port taken", std::to_string(port),
       "metrics: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the final check speaks of this run alone.
    coordinator_.ClearRequests();
    auto env = Env();
    env["VELMORA_METRICS_ADDR"] = c.addr;
    RunResult r = RunProgram({WorkerBinary()}, env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(" " + c.message + "\n"), std::string::npos) << r.output;
    EXPECT_TRUE(coordinator_.Requests().empty()) << "registered";
  }
}

}  // namespace
}  // namespace velmora::testing
