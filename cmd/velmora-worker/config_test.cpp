/*
 * Checks how start-up turns environment variables and the project file into settings, and which
 * exact fatal text comes back when it can't. The ReadSettings tests start from one accepted
 * environment, erase or override a few entries and read the result, so a reported fault stems from
 * that change alone. Project files are written to a temporary directory first, and their path is
 * passed in through the environment. Several tests are tables whose cases run in a loop, with a
 * trace naming the failing one.
 */
#include "cmd/velmora-worker/config.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

// An environment that ReadSettings accepts without a fault. It is returned by value, so what one
// test or table case erases or overrides can't leak into the next. A variable that becomes
// required has to be added here too, or the tests that expect success fail.
Environment Valid() {
  return {
      {"VELMORA_WORKER_ID", "w1"},        {"VELMORA_WORKER_TOKEN", "secret-token"},
      {"VELMORA_REPO", "/srv/repo"},      {"VELMORA_WORKTREE_ROOT", "/srv/wt"},
      {"VELMORA_GIT_REMOTE", "origin"},   {"VELMORA_URL", "http://127.0.0.1:1"},
      {"VELMORA_WORKER_TOLVAR_ID", "w1"}, {"VELMORA_WORKER_HARNESS", "claude"},
  };
}

// The wanted values are compared as exact doubles, without a tolerance, so the parser must yield
// the same double as the literal in the table.
TEST(ParseHard, OnlyTheOpenUnitIntervalCounts) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  // The edges matter here: 1e-310 is tiny but still above 0 and counts, while 1e400 overflows a
  // double and does not. 0x1p-2 is 1 * 2^-2 = 0.25. Leading blanks and trailing characters are
  // refused, not skipped.
  static const Case kCases[] = {
      {"", std::nullopt},     {"1", std::nullopt},      {"0", std::nullopt},      {"-0.5", std::nullopt},
      {"word", std::nullopt}, {"NaN", std::nullopt},    {"0.9", 0.9},             {"0.5x", std::nullopt},
      {" 0.5", std::nullopt}, {"1e-1", 0.1},            {"inf", std::nullopt},    {"1e-310", 1e-310},
      {"0x.8", std::nullopt}, {"0x1p-2", 0.25},         {"1e400", std::nullopt},  {"80%", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseHard(c.in), c.want);
  }
}

// The whole error text is compared, so wording, order and line breaks are all fixed by this table.
// Moving a check inside ReadSettings breaks the cases with more than one fault.
TEST(ReadSettings, ReportsEveryFaultInStartUpOrder) {
  struct Case {
    const char* name;
    // Names erased from the valid environment, before the entries of set are applied.
    std::vector<std::string> unset;
    std::map<std::string, std::string> set;
    // The full text: faults joined by a newline, with none after the last.
    const char* want;
  };
  // "all at once" pins the order across kinds of fault: token, threshold, git remote, agent host
  // ID, harness. A missing variable and a malformed one are thus reported in one run, and the
  // first fault doesn't hide later ones.
  const Case kCases[] = {
      {"both id and url missing", {"VELMORA_WORKER_ID", "VELMORA_URL"}, {}, "VELMORA_WORKER_ID required\nVELMORA_URL required"},
      {"all at once", {"VELMORA_WORKER_TOKEN", "VELMORA_GIT_REMOTE", "VELMORA_WORKER_TOLVAR_ID"},
       {{"VELMORA_OCCUPANCY_HARD", "80%"}, {"VELMORA_WORKER_HARNESS", "gemini"}},
       "VELMORA_WORKER_TOKEN required\n"
       "VELMORA_OCCUPANCY_HARD: want a fraction between 0 and 1 (exclusive), got \"80%\"\n"
       "VELMORA_GIT_REMOTE required\nVELMORA_WORKER_TOLVAR_ID required\n"
       "VELMORA_WORKER_HARNESS: want claude, codex or opencode, got \"gemini\""},
      {"threshold of one", {}, {{"VELMORA_OCCUPANCY_HARD", "1"}},
       "VELMORA_OCCUPANCY_HARD: want a fraction between 0 and 1 (exclusive), got \"1\""},
      {"empty counts as missing", {}, {{"VELMORA_WORKER_TOKEN", ""}}, "VELMORA_WORKER_TOKEN required"},
      {"project list needs repo", {"VELMORA_REPO"}, {{"VELMORA_WORKER_PROJECTS", "a"}}, "VELMORA_REPO required"},
      {"repo needed without projects", {"VELMORA_REPO"}, {}, "VELMORA_REPO required"},
      {"url", {"VELMORA_URL"}, {}, "VELMORA_URL required"},
      {"tolvar id", {"VELMORA_WORKER_TOLVAR_ID"}, {}, "VELMORA_WORKER_TOLVAR_ID required"},
      {"harness", {"VELMORA_WORKER_HARNESS"}, {}, "VELMORA_WORKER_HARNESS required"},
      {"header injection in id", {}, {{"VELMORA_WORKER_ID", "w1\r\nX-Evil: 1"}},
       "VELMORA_WORKER_ID must not contain control characters"},
      {"context window not a positive integer", {}, {{"VELMORA_CONTEXT_WINDOW", "1.5e5"}},
       "VELMORA_CONTEXT_WINDOW: want a positive integer, got \"1.5e5\""},
      {"request timeout negative", {}, {{"VELMORA_REQUEST_TIMEOUT", "-1"}},
       "VELMORA_REQUEST_TIMEOUT: want seconds, more than 0 and at most 86400, got \"-1\""},
      {"request timeout not a number", {}, {{"VELMORA_REQUEST_TIMEOUT", "nan"}},
       "VELMORA_REQUEST_TIMEOUT: want seconds, more than 0 and at most 86400, got \"nan\""},
      {"request timeout huge", {}, {{"VELMORA_REQUEST_TIMEOUT", "1e300"}},
       "VELMORA_REQUEST_TIMEOUT: want seconds, more than 0 and at most 86400, got \"1e300\""},
      {"handoff wait zero", {}, {{"VELMORA_HANDOFF_WAIT", "0"}},
       "VELMORA_HANDOFF_WAIT: want seconds, more than 0 and at most 86400, got \"0\""},
      {"handoff wait with a unit", {}, {{"VELMORA_HANDOFF_WAIT", "10m"}},
       "VELMORA_HANDOFF_WAIT: want seconds, more than 0 and at most 86400, got \"10m\""},
      {"gate timeout zero", {}, {{"VELMORA_GATE_TIMEOUT", "0"}},
       "VELMORA_GATE_TIMEOUT: want seconds, more than 0 and at most 86400, got \"0\""},
      {"gate timeout with a unit", {}, {{"VELMORA_GATE_TIMEOUT", "30m"}},
       "VELMORA_GATE_TIMEOUT: want seconds, more than 0 and at most 86400, got \"30m\""},
      {"metrics address not a port", {}, {{"VELMORA_METRICS_ADDR", "localhost:metrics"}},
       "VELMORA_METRICS_ADDR: want [host:]port, host an IPv4 address or localhost, got \"localhost:metrics\""},
      {"metrics address with a second port", {"VELMORA_URL"}, {{"VELMORA_METRICS_ADDR", "127.0.0.1:9464,0.0.0.0:80"}},
       "VELMORA_URL required\n"
       "VELMORA_METRICS_ADDR: want [host:]port, host an IPv4 address or localhost, got \"127.0.0.1:9464,0.0.0.0:80\""},
      {"config file unreadable", {}, {{"VELMORA_WORKER_PROJECT_CONFIG_FILE", "/nonexistent/p.json"}},
       "read VELMORA_WORKER_PROJECT_CONFIG_FILE: open /nonexistent/p.json: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Environment env = Valid();
    for (const auto& k : c.unset) env.erase(k);
    for (const auto& [k, v] : c.set) env[k] = v;
    std::vector<std::string> info;
    auto s = ReadSettings(env, &info);
    // Must stop here on success, since the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

// Fractions of a second survive: "0.25" becomes 250 ms and isn't rounded down to zero. The unset
// case expects the default of 30 minutes.
TEST(ReadSettings, GateTimeoutIsSecondsWithHalfAnHourUnset) {
  struct Case {
    const char* value;  // nullptr: unset
    Duration want;
  };
  const Case kCases[] = {
      {nullptr, std::chrono::minutes(30)},
      {"90", std::chrono::seconds(90)},
      {"0.25", std::chrono::milliseconds(250)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    Environment env = Valid();
    // The null check is needed because a std::string can't be assigned from a null pointer.
    if (c.value != nullptr) env["VELMORA_GATE_TIMEOUT"] = c.value;
    std::vector<std::string> info;
    auto s = ReadSettings(env, &info);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->gate_timeout, c.want);
  }
}

TEST(ReadSettings, MetricsAreOffUnlessAnAddressIsSetAndThenOnLoopback) {
  Environment env = Valid();
  std::vector<std::string> info;
  auto s = ReadSettings(env, &info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->metrics_addr);
  for (const char* value : {"9464", "localhost:9464"}) {
    SCOPED_TRACE(value);
    env["VELMORA_METRICS_ADDR"] = value;
    s = ReadSettings(env, &info);
    ASSERT_TRUE(s) << s.error().Text();
    // Checked before the address is dereferenced below; an empty optional would make that
    // undefined.
    ASSERT_TRUE(s->metrics_addr);
    EXPECT_EQ(s->metrics_addr->Text(), "127.0.0.1:9464");
  }
}

// The list splits at commas into " b ", "", "a", " a " and "". Trimming and dropping the empty
// pieces leaves b, a, a, which become a, b. Each listed project takes its repository, worktree
// root and remote from the default variables.
TEST(ReadSettings, ProjectListIsTrimmedDeduplicatedAndSorted) {
  Environment env = Valid();
  env["VELMORA_WORKER_PROJECTS"] = " b ,,a, a ,";
  std::vector<std::string> info;
  auto s = ReadSettings(env, &info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->supported, (std::vector<std::string>{"a", "b"}));
  for (const auto& name : s->supported) {
    EXPECT_EQ(s->projects.at(name).Repo, "/srv/repo");
    EXPECT_EQ(s->projects.at(name).Root, "/srv/wt");
    EXPECT_EQ(s->projects.at(name).Remote, "origin");
  }
  // The notice about having no projects must not appear once the list names at least one.
  EXPECT_TRUE(info.empty());
  EXPECT_EQ(s->state_path, "/srv/wt/.velmora-worker-state.json");
}

// First means first by name, not by place in the file: zeta is written first, yet alpha supplies
// the default repository, remote and state path.
TEST(ReadSettings, ConfigFileDefaultsComeFromTheFirstProject) {
  testing::TempDir dir;
  const std::string file = dir.Path("projects.json");
  testing::WriteTestFile(file, R"({"zeta":{"repo":"/z","worktree_root":"/zw","remote":"up"},
      "alpha":{"repo":"/a","worktree_root":"/aw//x/..","remote":"origin","quality_gate":"make test"}})");
  Environment env = Valid();
  env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = file;
  // Set to show that the file wins over the list: this name must not turn up among the supported
  // projects.
  env["VELMORA_WORKER_PROJECTS"] = "ignored";
  // The file names every repository: the default settings are not needed.
  env.erase("VELMORA_REPO");
  env.erase("VELMORA_WORKTREE_ROOT");
  env.erase("VELMORA_GIT_REMOTE");
  std::vector<std::string> info;
  auto s = ReadSettings(env, &info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->supported, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(s->repo, "/a");
  EXPECT_EQ(s->remote, "origin");
  // The worktree root "/aw//x/.." is cleaned before use: the double slash collapses and x/..
  // cancels out, leaving /aw.
  EXPECT_EQ(s->state_path, "/aw/.velmora-worker-state.json");
  EXPECT_EQ(s->projects.at("alpha").QualityGate, "make test");
}

// A fractional value is kept: "2.5" gives 2500 ms.
TEST(ReadSettings, HandoffWaitIsTenMinutesUnlessSet) {
  Environment env = Valid();
  std::vector<std::string> info;
  auto s = ReadSettings(env, &info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->handoff_wait, std::chrono::minutes(10));
  env["VELMORA_HANDOFF_WAIT"] = "2.5";
  s = ReadSettings(env, &info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->handoff_wait, std::chrono::milliseconds(2500));
}

// With no project in the file there is no first one to take defaults from, so the repository stays
// the one from VELMORA_REPO.
TEST(ReadSettings, EmptyProjectSetIsOnlyInformational) {
  for (const char* content : {"{}", "null"}) {
    SCOPED_TRACE(content);
    testing::TempDir dir;
    testing::WriteTestFile(dir.Path("p.json"), content);
    Environment env = Valid();
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = dir.Path("p.json");
    // Fresh for each content, so the count below covers a single read.
    std::vector<std::string> info;
    auto s = ReadSettings(env, &info);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s->supported.empty());
    EXPECT_EQ(s->repo, "/srv/repo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "no VELMORA_WORKER_PROJECT_CONFIG_FILE/VELMORA_WORKER_PROJECTS; registering with no supported projects");
  }
}

// For most cases only the prefix is fixed, leaving the parser free to word the rest. The misspelt
// quality-gate key is spelled out in full: an unknown key is a fault, so a typo can't silently
// drop a project's gate.
TEST(ReadSettings, BadConfigFilesAreParseErrors) {
  struct Case {
    const char* content;
    const char* want_prefix;
  };
  static const Case kCases[] = {
      {"not json", "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {"[]", "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {R"({"a":"repo"})", "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {R"({"a":{"repo":7}})", "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {R"({"a":{}} trailing)", "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: "},
      {R"({"a":{"repo":"/r","worktree_root":"/w","remote":"o","quality-gate":"make"}})",
       "parse VELMORA_WORKER_PROJECT_CONFIG_FILE: project \"a\": unknown key \"quality-gate\" (want repo, worktree_root, remote, quality_gate)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    testing::TempDir dir;
    testing::WriteTestFile(dir.Path("p.json"), c.content);
    Environment env = Valid();
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = dir.Path("p.json");
    std::vector<std::string> info;
    auto s = ReadSettings(env, &info);
    ASSERT_FALSE(s);
    // rfind with position 0 can only match at the very start, so a result of 0 means the text
    // begins with the prefix.
    EXPECT_EQ(s.error().Text().rfind(c.want_prefix, 0), 0u) << s.error().Text();
  }
}

// The project lacks worktree_root, and the VELMORA_WORKTREE_ROOT of the valid environment does not
// fill the gap. The quote inside the name comes back escaped, which keeps the message unambiguous.
TEST(ReadSettings, IncompleteProjectIsNamedQuoted) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.Path("p.json"), R"({"we\"ird":{"repo":"/r","remote":"o"}})");
  Environment env = Valid();
  env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = dir.Path("p.json");
  std::vector<std::string> info;
  auto s = ReadSettings(env, &info);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "project \"we\\\"ird\" requires repo, worktree_root, and remote");
}

// The two IDs are compared exactly, so Worker-1 and worker-1 count as two owners. Only these two
// fields are set, as the check needs no others.
TEST(CheckOwner, IdsDifferingInCaseAreRefused) {
  Settings s;
  s.worker_id = "Worker-1";
  s.harness_id = "worker-1";
  auto st = CheckOwner(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "VELMORA_WORKER_ID must equal VELMORA_WORKER_TOLVAR_ID so leases and offline recovery have one owner");
}

}  // namespace
}  // namespace velmora::daemon
