// How soon the worker acts on what it is given, with the real binary against
// the doubles: a lease in the feed until the agent host is asked to start
// its agent, a done marker written until the completion reaches the
// coordinator, a handoff report written until the release does. Each is
// measured ten times at different points of the 5-second tick; the medians
// and maxima are printed. Run by hand from the build directory:
//   ninja -C build reaction_bench && (cd build && bin/reaction_bench)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "internal/harness/handoff_report.h"
#include "internal/tolvar/methods.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/report.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

double Since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %.2f s   max %.2f s   (%zu runs)\n", what, v[v.size() / 2], v.back(), v.size());
}

TEST(Reaction, LeaseMarkerAndReport) {
  TempDir dir;
  GitRepo git(dir.Path("git"));
  CoordinatorDouble c;
  ASSERT_TRUE(c.Start());
  Machine m = BootCodexMachine(dir, c.url(), git, "m1", git.base());
  ASSERT_TRUE(m.worker->WaitForLog("registered as m1", seconds(20)));
  std::vector<double> lease, marker, report;
  for (int i = 0; i < 10; ++i) {
    const std::string a = "A-" + std::to_string(i), b = "B-" + std::to_string(i);
    c.CreateTask({.id = a, .project = "demo"});
    c.CreateTask({.id = b, .project = "demo"});
    // Spread over the tick: 0.7, 0.9 and 1.3 s apart from run to run.
    std::this_thread::sleep_for(milliseconds(700 * i % 5000));
    auto t0 = Steady::now();
    c.LeaseTask(a, "m1");
    c.LeaseTask(b, "m1");
    ASSERT_TRUE(Eventually([&] { return m.host->Requests(tolvar::kAgentStart).size() >= size_t(2 * i + 1); }, seconds(20)));
    lease.push_back(Since(t0));
    ASSERT_TRUE(Eventually([&] { return m.Prompts().size() >= size_t(2 * i + 2); }, seconds(20)));
    std::this_thread::sleep_for(milliseconds(900 * i % 5000));
    git.Commit(m.root + "/" + a, {{"work.txt", "work\n"}}, "work");
    t0 = Steady::now();
    WriteTestFile(m.root + "/" + a + "/.velmora/done", "");
    ASSERT_TRUE(Eventually([&] { return c.Completions().size() >= size_t(i + 1); }, seconds(20)));
    marker.push_back(Since(t0));
    std::this_thread::sleep_for(milliseconds(1300 * i % 5000));
    t0 = Steady::now();
    WriteTestFile(m.root + "/" + b + "/" + std::string(harness::kHandoffReportFile), kReport);
    ASSERT_TRUE(Eventually([&] { return c.Releases().size() >= size_t(i + 1); }, seconds(20)));
    report.push_back(Since(t0));
  }
  Print("lease -> agent start", lease);
  Print("done marker -> completion", marker);
  Print("report -> release", report);
  EXPECT_EQ(m.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
