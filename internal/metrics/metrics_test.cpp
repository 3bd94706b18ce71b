// The exposition text of the worker's series: names, histogram buckets,
// label escaping, and per-task series that vanish with their task.
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::metrics {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

// getline drops the newline, and Contains with a plain string compares whole lines, so an expected
// "rotations_total 1" is not met by a line ending in 10.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the series whose name starts with `name`.
std::vector<std::string> Series(const std::string& text, std::string_view name) {
  // HELP and TYPE lines start with "#" and so do not match. Callers end the name with "{" or a
  // space, which keeps out families whose names merely begin the same way.
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with(name)) out.push_back(line);
  }
  return out;
}

Duration Ms(int ms) { return std::chrono::milliseconds(ms); }

TEST(WorkerMetrics, EveryFamilyIsNamedWithThePrefixAndCountersStartAtZero) {
  // Nothing has been recorded yet, so the samples checked here are those that Impl's constructor
  // creates.
  WorkerMetrics m;
  const std::string text = m.Text();
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("# TYPE ")) {
      // "# TYPE " is seven characters long, so the rest of the line begins with the family's name.
      EXPECT_THAT(line.substr(7), StartsWith(kPrefix));
    } else if (!line.starts_with("#")) {
      EXPECT_THAT(line, StartsWith(kPrefix));
    }
  }
  const auto lines = Lines(text);
  for (const char* want : {
           "velmora_worker_passes_total{result=\"ok\"} 0",
           "velmora_worker_passes_total{result=\"failed\"} 0",
           "velmora_worker_rotations_total 0",
           "velmora_worker_deliveries_total 0",
           "velmora_worker_pass_duration_seconds_count 0",
           "velmora_worker_gate_duration_seconds_count{result=\"passed\"} 0",
           "# TYPE velmora_worker_pass_duration_seconds histogram",
       }) {
    EXPECT_THAT(lines, Contains(want));
  }
}

TEST(WorkerMetrics, HistogramsCountEachObservationInEveryBucketFromItsBoundUp) {
  WorkerMetrics m;
  // 0.375 s lies between the bounds 0.25 and 0.5, and 2 s between 1 and 2.5. Buckets are
  // cumulative, so le="1" still holds 1 and le="2.5" holds 2. Both values are exact in binary,
  // which lets the sum be compared as the text 2.375.
  m.PassFinished(Ms(375), true, Time::FromUnix(1'800'000'000, 500'000'000));
  // Ends later than the first pass and replaces its 1800000000.5, since the timestamp is a gauge
  // and keeps the last value set.
  m.PassFinished(Ms(2000), false, Time::FromUnix(1'800'000'005, 0));
  // 90 s falls between the bounds 60 and 120. Only the "failed" series moves; "passed" must stay
  // at the 0 it started with.
  m.GateFinished(std::chrono::seconds(90), false);
  const auto lines = Lines(m.Text());
  for (const char* want : {
           "velmora_worker_pass_duration_seconds_bucket{le=\"0.25\"} 0",
           "velmora_worker_pass_duration_seconds_bucket{le=\"0.5\"} 1",
           "velmora_worker_pass_duration_seconds_bucket{le=\"1\"} 1",
           "velmora_worker_pass_duration_seconds_bucket{le=\"2.5\"} 2",
           "velmora_worker_pass_duration_seconds_bucket{le=\"+Inf\"} 2",
           "velmora_worker_pass_duration_seconds_sum 2.375",
           "velmora_worker_pass_duration_seconds_count 2",
           "velmora_worker_passes_total{result=\"ok\"} 1",
           "velmora_worker_passes_total{result=\"failed\"} 1",
           "velmora_worker_last_pass_timestamp_seconds 1800000005",
           "velmora_worker_gate_duration_seconds_bucket{result=\"failed\",le=\"60\"} 0",
           "velmora_worker_gate_duration_seconds_bucket{result=\"failed\",le=\"120\"} 1",
           "velmora_worker_gate_duration_seconds_sum{result=\"failed\"} 90",
           "velmora_worker_gate_duration_seconds_count{result=\"passed\"} 0",
       }) {
    EXPECT_THAT(lines, Contains(want));
  }
}

TEST(WorkerMetrics, CountersByStepAndRoute) {
  WorkerMetrics m;
  m.StepFailed("deliver");
  // The repeated name must reach the counter made by the first call and bring it to 2, not start a
  // second series.
  m.StepFailed("deliver");
  m.StepFailed("release");
  m.Rotated();
  m.Delivered();
  m.CoordinatorRequest("/v1/tasks", Ms(20), false);
  // A failed request counts in the duration histogram as well: two requests, 0.02 + 0.03 = 0.05 s,
  // but one failure.
  m.CoordinatorRequest("/v1/tasks", Ms(30), true);
  m.CoordinatorRequest("/v1/federation/workers/{id}/heartbeat", Ms(5), false);
  const auto lines = Lines(m.Text());
  for (const char* want : {
           "velmora_worker_step_errors_total{step=\"deliver\"} 2",
           "velmora_worker_step_errors_total{step=\"release\"} 1",
           "velmora_worker_rotations_total 1",
           "velmora_worker_deliveries_total 1",
           "velmora_worker_coordinator_request_duration_seconds_count{route=\"/v1/tasks\"} 2",
           "velmora_worker_coordinator_request_duration_seconds_sum{route=\"/v1/tasks\"} 0.05",
           "velmora_worker_coordinator_request_failures_total{route=\"/v1/tasks\"} 1",
           // A route that never failed shows 0, so that its failure rate is defined.
           "velmora_worker_coordinator_request_failures_total{route=\"/v1/federation/workers/{id}/heartbeat\"} 0",
       }) {
    EXPECT_THAT(lines, Contains(want));
  }
}

TEST(WorkerMetrics, LabelValuesAreEscapedInTheText) {
  WorkerMetrics m;
  // Holds a real quote, backslash and newline, the three characters the text format escapes in
  // label values. In the raw strings below each appears as two characters.
  const std::string id = "a\"b\\c\nd";
  // The fraction has to be set here, as a snapshot has no place for it. Naming the same ID in
  // sessionTasks makes the Publish below keep the series.
  m.SetOccupancy(id, 0.5);
  m.Publish({.sessions = {{{"claude", "working"}, 1}}, .sessionTasks = {id}, .leaseSecondsLeft = {{id, 30}}, .agentHostReachable = {}});
  const auto lines = Lines(m.Text());
  EXPECT_THAT(lines, Contains(R"(velmora_worker_session_occupancy_ratio{task="a\"b\\c\nd"} 0.5)"));
  EXPECT_THAT(lines, Contains(R"(velmora_worker_lease_seconds_left{task="a\"b\\c\nd"} 30)"));
  EXPECT_THAT(lines, Contains(R"(velmora_worker_sessions{harness="claude",state="working"} 1)"));
}

TEST(LabelValue, IsValidUtf8WithoutSecretsAndBounded) {
  // Has to come before the LabelValue calls: the "secret" case depends on Redact knowing this
  // value.
  AddSecret("label-secret-value");
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "invalid bytes", 0xFF cannot start a character and 0xC3 opens a two-byte one that "z" does
  // not continue, so each becomes its own U+FFFD and "z" survives. In the last case 127 bytes plus
  // a two-byte character would make 129, over the bound of 128, so 127 remain.
  const Case kCases[] = {
      {"plain", "T-1", "T-1"},
      {"escapes are the serializer's", "a\"b\n", "a\"b\n"},
      {"invalid bytes", std::string("a\xff\xc3z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"secret", "x label-secret-value y", "x [redacted] y"},
      {"long", std::string(500, 'x'), std::string(kMaxLabelBytes, 'x')},
      // Cut before a character that would not fit whole.
      {"cut at a character", std::string(kMaxLabelBytes - 1, 'x') + "\xc3\xa9", std::string(kMaxLabelBytes - 1, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = LabelValue(c.in);
    EXPECT_EQ(got, c.want);
    // Checked apart from the exact match, so that a wrong expectation in the table cannot let
    // broken UTF-8 pass.
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

TEST(WorkerMetrics, PerTaskSeriesLastAsLongAsTheirTask) {
  WorkerMetrics m;
  m.SetOccupancy("T-1", 0.25);
  m.SetOccupancy("T-2", 0.75);
  // Names both tasks, so both occupancy series stay. A lease that ended 5 s ago is still listed
  // and shows -5.
  m.Publish({.sessions = {{{"codex", "working"}, 2}},
             .sessionTasks = {"T-1", "T-2"},
             .leaseSecondsLeft = {{"T-1", 100}, {"T-2", -5}},
             .agentHostReachable = true});
  std::string text = m.Text();
  EXPECT_EQ(Series(text, "velmora_worker_session_occupancy_ratio{").size(), 2u);
  EXPECT_THAT(Lines(text), Contains("velmora_worker_lease_seconds_left{task=\"T-2\"} -5"));
  EXPECT_THAT(Lines(text), Contains("velmora_worker_agent_host_reachable 1"));

  // T-1 is missing from the tasks and the leases, the sessions change state, and no check of the
  // agent host was made: each must take its old series away.
  m.Publish({.sessions = {{{"codex", "delivering"}, 1}}, .sessionTasks = {"T-2"}, .leaseSecondsLeft = {{"T-2", 50}}, .agentHostReachable = {}});
  text = m.Text();
  // The 0.75 is not in the snapshot; it is what SetOccupancy stored before the first Publish, left
  // untouched by both.
  EXPECT_EQ(Series(text, "velmora_worker_session_occupancy_ratio{"),
            std::vector<std::string>{"velmora_worker_session_occupancy_ratio{task=\"T-2\"} 0.75"});
  EXPECT_EQ(Series(text, "velmora_worker_lease_seconds_left{"),
            std::vector<std::string>{"velmora_worker_lease_seconds_left{task=\"T-2\"} 50"});
  // Were the "working" series only left alone, it would go on showing 2 sessions beside the new
  // state.
  EXPECT_EQ(Series(text, "velmora_worker_sessions{"),
            std::vector<std::string>{"velmora_worker_sessions{harness=\"codex\",state=\"delivering\"} 1"});
  // A series without labels has no "{", so the name ends with the space before its value.
  EXPECT_THAT(Series(text, "velmora_worker_agent_host_reachable "), ::testing::IsEmpty()) << "no check, no value";

  // An empty snapshot names no session, task or lease, so these three families lose every series
  // they had.
  m.Publish({});
  text = m.Text();
  for (const char* gone : {"velmora_worker_session_occupancy_ratio{", "velmora_worker_lease_seconds_left{",
                           "velmora_worker_sessions{"}) {
    EXPECT_THAT(Series(text, gone), ::testing::IsEmpty()) << gone;
  }
}

// A coordinator that leases without end, or steps named from outside,
// must not grow the text without bound.
TEST(WorkerMetrics, SeriesCountsAreBounded) {
  WorkerMetrics m;
  Snapshot s;
  for (size_t i = 0; i < kMaxTaskSeries + 50; ++i) {
    // The numbers run from 100000 to 101049, all six digits, so text order is number order: the
    // first 1000 by call in SetOccupancy are also the first 1000 by sorted ID in Publish.
    const std::string id = "T-" + std::to_string(100000 + i);
    s.leaseSecondsLeft[id] = 1;
    s.sessionTasks.insert(id);
    m.SetOccupancy(id, 0.1);
  }
  // sessionTasks holds all 1050 IDs, so this removes no occupancy series. The 1000 counted below
  // come from SetOccupancy turning the last 50 away.
  m.Publish(s);
  for (int i = 0; i < 100; ++i) m.StepFailed("step-" + std::to_string(i));
  const std::string text = m.Text();
  EXPECT_EQ(Series(text, "velmora_worker_lease_seconds_left{").size(), kMaxTaskSeries);
  EXPECT_EQ(Series(text, "velmora_worker_session_occupancy_ratio{").size(), kMaxTaskSeries);
  const auto steps = Series(text, "velmora_worker_step_errors_total{");
  // step-0 to step-63 fill the 64 named places, and "other" is the 65th series. The remaining 36
  // steps, step-64 to step-99, are counted there once each.
  EXPECT_EQ(steps.size(), 65u);
  EXPECT_THAT(steps, Contains("velmora_worker_step_errors_total{step=\"other\"} 36"));
  EXPECT_THAT(steps, Not(Contains(::testing::HasSubstr("step-99"))));
}

}  // namespace
}  // namespace velmora::metrics
