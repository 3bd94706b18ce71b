// Transcript usage reading against the tools an operator would otherwise
// use, each figure beside its floors timed on the same file: `wc -l` (the
// bytes read and their lines found) and jq extracting the same usage.
// Three transcripts of --size_mib each:
//   fixture  the Claude test fixture's lines repeated;
//   claude   a Claude transcript shaped like real ones: tool results
//            JSON-escaped (a backslash every ~14 bytes, ANSI colour codes),
//            most small, a few of megabytes, each held twice in its line
//            (lines up to 12 MiB), assistant lines carrying usage;
//   codex    a Codex rollout of the same shape: command output in
//            function_call_output and twice in exec_command_end, encrypted
//            reasoning, token_count events.
// Each is read by ClaudeUsage / CodexUsage in this process and by
// `velmora-inspect usage` as a child (when the program exists). Then the
// incremental reader on a 1 GiB real-shaped transcript that grows by 1 MiB
// between calls, and the search for the rollout of a worktree that has none
// among 10,000 rollouts: a search without memory, the first with a
// RolloutHeads, and the later ones, which find every rollout unchanged.
//
//   usage_bench [--inspect=PATH] [--size_mib=256] [--rollouts=10000] [benchmark flags]
//
// PATH defaults to $VELMORA_INSPECT, else velmora-inspect beside this
// program. The data lives in a temporary directory removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "internal/harness/occupancy.h"
#include "internal/harness/usage_cache.h"

namespace {

using namespace velmora;
using velmora::harness::TranscriptFormat;
using velmora::harness::Usage;
namespace fs = std::filesystem;

const std::string kFixture = DirName(__FILE__) + "/../internal/harness/testdata/transcripts/claude/session.jsonl";

std::map<std::string, double> g_seconds;  // best time per benchmark

void Record(const std::string& name, double seconds) {
  auto it = g_seconds.find(name);
  if (it == g_seconds.end() || seconds < it->second) g_seconds[name] = seconds;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Die(const std::string& what) {
  std::fprintf(stderr, "usage_bench: %s\n", what.c_str());
  std::exit(1);
}

// The fixture's complete lines (its torn last line dropped), repeated.
std::string FixtureUnit() {
  Result<std::string> text = ReadFile(kFixture);
  if (!text) Die(text.error().Text());
  text->resize(text->rfind('\n') + 1);
  return *text;
}

void WriteRepeated(const std::string& path, const std::string& unit, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  while (block.size() < (size_t(16) << 20)) block += unit;
  uint64_t written = 0;
  while (written < bytes) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += block.size();
  }
}

// Escaped tool output as harnesses write it into JSON strings: source and
// terminal lines with "\n", "\t", "\"", "\\" and ANSI colour codes
// ("\u001b[31m"). Slices start and end at a line, so that no escape is cut.
class ToolOutput {
 public:
  explicit ToolOutput(uint64_t seed) : rng_(seed) {
    constexpr size_t kPool = size_t(14) << 20;
    while (pool_.size() < kPool) {
      starts_.push_back(pool_.size());
      Line();
    }
    starts_.push_back(pool_.size());
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < (size_t(1) << 20); ++i) base64_.push_back(b64[Pick(64)]);
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Log-uniform in [lo, hi].
  size_t Size(size_t lo, size_t hi) {
    double x = std::uniform_real_distribution<double>(std::log(double(lo)), std::log(double(hi)))(rng_);
    return static_cast<size_t>(std::exp(x));
  }

  // The size of one tool's output: most are small, some large, the largest
  // 6 MiB (held twice, they make lines of 12 MiB).
  size_t OutputSize() {
    size_t p = Pick(100);
    if (p < 60) return Size(100, 2 << 10);
    if (p < 90) return Size(2 << 10, 64 << 10);
    if (p < 98) return Size(64 << 10, 1 << 20);
    return Size(1 << 20, 6 << 20);
  }

  // About `bytes` of escaped output (at least one line).
  std::string_view Slice(size_t bytes) {
    bytes = std::min(bytes, pool_.size() / 2);
    size_t first = starts_[Pick(starts_.size() - 1)];
    if (first + bytes > pool_.size()) first = 0;
    size_t end = *std::lower_bound(starts_.begin(), starts_.end(), first + std::max<size_t>(bytes, 1));
    return std::string_view(pool_).substr(first, end - first);
  }
  std::string_view Base64(size_t bytes) {
    bytes = std::min(bytes, base64_.size());
    return std::string_view(base64_).substr(Pick(base64_.size() - bytes + 1), bytes);
  }
  // Bytes per backslash over the pool.
  double BackslashSpacing() const {
    return double(pool_.size()) / double(std::count(pool_.begin(), pool_.end(), '\\'));
  }

 private:
  void Line() {
    static const char* const kWords[] = {
        "func", "return", "if", "err", "nil", "for", "range", "let", "mut", "self", "ctx", "struct", "impl",
        "package", "import", "const", "var", "type", "match", "Some", "None", "Ok", "Err", "await", "async",
        "upload", "retry", "backoff", "buffer", "offset", "length", "check", "kind", "make", "lock", "key",
        "value", "config", "request", "response", "client", "server", "handler", "worker", "queue", "task",
        "max_retries", "upload_id", "read_buf", "next_delay", "lock_key", "chunk_size", "is_done", "err_count",
        "std::string", "fmt.Errorf", "t.Fatalf", "assert_eq!", "=>", ":=", "==", "!=", "&&", "||", "{", "}",
        "(", ")", "[0]", "//", "TODO", "0x1f", "42", "1024", "src/retry.rs", "./internal/upload", "PASS", "ok",
    };
    constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
    std::string line;
    for (size_t tabs = Pick(3) == 0 ? 1 + Pick(2) : 0; tabs > 0; --tabs) line += "\\t";
    bool colour = Pick(12) == 0;
    if (colour) line += Pick(2) == 0 ? "\\u001b[32m" : "\\u001b[1;31m";
    size_t want = 12 + Pick(60);
    while (line.size() < want) {
      switch (Pick(24)) {
        case 0:
          line += "\\\"" + std::string(kWords[Pick(kWordCount)]) + " " + kWords[Pick(kWordCount)] + "\\\"";
          break;
        case 1:
          line += Pick(3) == 0 ? "\\\"\\\\n\\\"" : "C:\\\\src\\\\";  // an escaped backslash
          break;
        default:
          line += kWords[Pick(kWordCount)];
      }
      line += ' ';
    }
    if (colour) line += "\\u001b[0m";
    pool_ += line + "\\n";
  }

  std::mt19937_64 rng_;
  std::string pool_;
  std::vector<size_t> starts_;  // where each line of pool_ starts, and its end
  std::string base64_;
};

// Lines of a real-shaped Claude transcript: per turn, an assistant line
// calling a tool, the tool's result (its text in message.content and again
// in toolUseResult), and now and then an assistant text line.
class ClaudeShape {
 public:
  explicit ClaudeShape(ToolOutput& out) : out_(out) {}
  std::string Turn() {
    std::string t = Assistant("{\"type\":\"tool_use\",\"id\":\"toolu_" + Id() +
                              "\",\"name\":\"Bash\",\"input\":{\"command\":\"go test ./...\",\"description\":"
                              "\"Run the tests\"}}");
    std::string_view result = out_.Slice(out_.OutputSize());
    t += Head("user") + "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" + Id() +
         "\",\"type\":\"tool_result\",\"content\":\"" + std::string(result) + "\",\"is_error\":false}]},\"uuid\":\"" +
         Id() + "\",\"timestamp\":\"2026-12-01T10:00:03.000Z\",\"toolUseResult\":{\"stdout\":\"" +
         std::string(result) + "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}\n";
    if (out_.Pick(3) == 0) {
      t += Assistant("{\"type\":\"text\",\"text\":\"" + std::string(out_.Slice(200 + out_.Pick(3000))) + "\"}");
    }
    return t;
  }

 private:
  std::string Id() { return std::to_string(++counter_); }
  std::string Head(const char* type) {
    return "{\"parentUuid\":\"" + Id() +
           "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/srv/work/T1\",\"sessionId\":"
           "\"3f2c1b7a-0d4e-4c55-9a1b-2e6f8d9c0a11\",\"version\":\"2.0.55\",\"gitBranch\":\"velmora/T1\",\"type\":\"" +
           type + "\",";
  }
  std::string Assistant(const std::string& content) {
    return Head("assistant") +
           "\"message\":{\"model\":\"claude-sonnet-4-5-20250929\",\"id\":\"msg_" + Id() +
           "\",\"type\":\"message\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"content\":[" +
           content + "],\"usage\":{\"input_tokens\":" + std::to_string(1 + out_.Pick(9)) +
           ",\"cache_creation_input_tokens\":" + std::to_string(out_.Pick(20000)) +
           ",\"cache_read_input_tokens\":" + std::to_string(out_.Pick(150000)) +
           ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":0},"
           "\"output_tokens\":" + std::to_string(out_.Pick(4000)) +
           ",\"service_tier\":\"standard\"}},\"requestId\":\"req_" + Id() + "\",\"uuid\":\"" + Id() +
           "\",\"timestamp\":\"2026-12-01T10:00:02.000Z\"}\n";
  }
  ToolOutput& out_;
  uint64_t counter_ = 0;
};

// Lines of a real-shaped Codex rollout: per turn, encrypted reasoning, a
// command call, its output (at most 16 KiB of it in function_call_output, whole
// and twice in exec_command_end) and a token_count event.
class CodexShape {
 public:
  explicit CodexShape(ToolOutput& out) : out_(out) {}
  std::string Meta(const std::string& cwd) {
    return "{\"timestamp\":\"2026-12-03T08:00:01.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"019ab3c4-"
           "d5e6-7f80-9a1b-2c3d4e5f6a7b\",\"timestamp\":\"2026-12-03T08:00:00.000Z\",\"cwd\":\"" + cwd +
           "\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.63.0\",\"instructions\":\"" +
           std::string(out_.Slice(5000)) +
           "\",\"source\":\"cli\",\"model_provider\":\"openai\",\"git\":{\"branch\":\"velmora/T3\"}}}\n";
  }
  std::string Turn() {
    const std::string call = "call_" + std::to_string(++counter_);
    std::string_view output = out_.Slice(out_.OutputSize());
    std::string_view cut = out_.Slice(std::min<size_t>(output.size(), 16 << 10));
    std::string t = Line("response_item", "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":"
                                          "\"**Checking the retry**\"}],\"content\":null,\"encrypted_content\":\"gAAAAB" +
                                              std::string(out_.Base64(out_.Size(2 << 10, 40 << 10))) + "\"}");
    t += Line("response_item", "{\"type\":\"function_call\",\"name\":\"exec_command\",\"arguments\":\"{\\\"cmd\\\":"
                               "\\\"cargo test\\\",\\\"workdir\\\":\\\"/srv/work/T3\\\"}\",\"call_id\":\"" + call + "\"}");
    t += Line("response_item", "{\"type\":\"function_call_output\",\"call_id\":\"" + call +
                                   "\",\"output\":\"Chunk ID: 5c1a\\nWall time: 1.0 seconds\\nProcess exited with "
                                   "code 0\\nOutput:\\n" + std::string(cut) + "\"}");
    t += Line("event_msg", "{\"type\":\"exec_command_end\",\"call_id\":\"" + call +
                               "\",\"command\":[\"/bin/bash\",\"-lc\",\"cargo test\"],\"cwd\":\"/srv/work/T3\","
                               "\"aggregated_output\":\"" + std::string(output) +
                               "\",\"exit_code\":0,\"formatted_output\":\"" + std::string(output) +
                               "\",\"status\":\"completed\"}");
    const std::string n = std::to_string(1000 + out_.Pick(100000));
    t += Line("event_msg", "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" + n +
                               ",\"cached_input_tokens\":900,\"output_tokens\":300,\"reasoning_output_tokens\":0,"
                               "\"total_tokens\":" + n + "},\"last_token_usage\":{\"input_tokens\":" + n +
                               ",\"cached_input_tokens\":900,\"output_tokens\":300,\"reasoning_output_tokens\":0,"
                               "\"total_tokens\":" + n + "},\"model_context_window\":272000},\"rate_limits\":null}");
    return t;
  }

 private:
  std::string Line(const char* type, const std::string& payload) {
    return std::string("{\"timestamp\":\"2026-12-03T08:00:04.000Z\",\"type\":\"") + type + "\",\"payload\":" +
           payload + "}\n";
  }
  ToolOutput& out_;
  uint64_t counter_ = 0;
};

// Writes turns until the file holds at least `bytes`.
template <typename Shape>
void WriteShaped(const std::string& path, const std::string& first, Shape& shape, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << first;
  uint64_t written = first.size();
  while (written < bytes) {
    std::string turn = shape.Turn();
    out.write(turn.data(), static_cast<std::streamsize>(turn.size()));
    written += turn.size();
  }
}

// Runs argv, failing the benchmark when it fails; returns its output.
std::string Run(benchmark::State& state, const std::vector<std::string>& argv) {
  Result<std::string> out = RunOutput(Context::Background(), DefaultRunner(), argv, "", /*stdout_only=*/true);
  if (!out) {
    state.SkipWithError(out.error().Text().c_str());
    return "";
  }
  return *out;
}

void TimeChild(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
  std::string last;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    last = Run(state, argv);
    double s = Seconds(t0);
    state.SetIterationTime(s);
    Record(name, s);
  }
  state.SetLabel(std::string(TrimSpace(last)).substr(0, 120));
}

std::string Show(const Usage& u) {
  return "input " + std::to_string(u.Input) + " cache_read " + std::to_string(u.CacheRead) + " cache_write " +
         std::to_string(u.CacheWrite) + " output " + std::to_string(u.Output);
}

struct Transcript {
  std::string name;  // "fixture", "claude", "codex"
  std::string harness;
  std::string path;
  std::string jq_filter;
};

const char* kClaudeJq =
    "reduce (inputs | select(.isSidechain != true) | .message.usage | select(. != null and .input_tokens > 0)) "
    "as $u (null; $u)";
const char* kCodexJq =
    "reduce (inputs | select(.payload.type == \"token_count\") | .payload.info.last_token_usage) as $u (null; $u)";

void Register(const Transcript& t, const std::string& inspect, bool have_inspect, bool have_jq) {
  const std::string size = std::to_string(fs::file_size(t.path) >> 20) + " MiB";
  benchmark::RegisterBenchmark(("wc -l/" + t.name + "/" + size).c_str(), [t](benchmark::State& s) {
    TimeChild(s, t.name + " wc", {"wc", "-l", t.path});
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  const std::string reader = t.harness == "claude" ? "ClaudeUsage" : "CodexUsage";
  benchmark::RegisterBenchmark((reader + "/" + t.name + "/" + size).c_str(), [t](benchmark::State& s) {
    Usage u;
    for (auto _ : s) {
      auto t0 = std::chrono::steady_clock::now();
      Result<Usage> r = harness::UsageReaderFor(t.harness)(t.path);
      double secs = Seconds(t0);
      s.SetIterationTime(secs);
      Record(t.name + " usage", secs);
      if (!r) s.SkipWithError(r.error().Text().c_str());
      if (r) u = *r;
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * fs::file_size(t.path)));
    s.SetLabel(Show(u));
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  if (have_inspect) {
    benchmark::RegisterBenchmark(("velmora-inspect usage/" + t.name + "/" + size).c_str(),
                                 [t, inspect](benchmark::State& s) {
                                   TimeChild(s, t.name + " inspect", {inspect, "usage", "--harness", t.harness, t.path});
                                 })
        ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  }
  if (have_jq) {
    benchmark::RegisterBenchmark(("jq/" + t.name + "/" + size).c_str(), [t](benchmark::State& s) {
      TimeChild(s, t.name + " jq", {"jq", "-n", "-c", t.jq_filter, t.path});
    })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
}

// "name 12.3 ms   wc -l 10.0 ms: x1.23 (want <= 2)   jq 900 ms: 73.2 times faster (want >= 40)"
// The fixture's bytes are mostly lines that carry usage, all of which are
// parsed: it is no shape for the wants.
void PrintBesideFloors(const std::string& t, const std::string& what, const std::string& key) {
  if (!g_seconds.count(t + " " + key)) return;
  const bool real = t != "fixture";
  double self = g_seconds[t + " " + key];
  std::printf("  %-8s %-24s %8.1f ms", t.c_str(), what.c_str(), self * 1000);
  if (g_seconds.count(t + " wc")) {
    std::printf("   wc -l %7.1f ms: x%-5.2f%s", g_seconds[t + " wc"] * 1000, self / g_seconds[t + " wc"],
                real ? " (want <= 2)" : "            ");
  }
  if (g_seconds.count(t + " jq")) {
    std::printf("   jq %8.0f ms: %5.1f times faster%s", g_seconds[t + " jq"] * 1000, g_seconds[t + " jq"] / self,
                real ? " (want >= 40)" : "");
  }
  std::printf("\n");
}

// A CODEX_HOME with n rollouts over n/100 days, none of them for the
// worktree searched: the search reads every rollout's first line.
void WriteRollouts(const fs::path& home, size_t n, ToolOutput& out) {
  CodexShape shape(out);
  for (size_t i = 0; i < n; ++i) {
    char rel[96];
    std::snprintf(rel, sizeof rel, "sessions/2026/%02zu/%02zu/rollout-2026-%02zu-%02zuT10-00-%02zu-%06zu.jsonl",
                  1 + (i / 100) / 28 % 12, 1 + (i / 100) % 28, 1 + (i / 100) / 28 % 12, 1 + (i / 100) % 28,
                  i % 60, i);
    fs::path path = home / rel;
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << shape.Meta("/srv/work/W" + std::to_string(i % 50));
    f << "{\"timestamp\":\"2026-12-03T08:00:02.000Z\",\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/srv/work/W\"}}\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string inspect;
  uint64_t size_mib = 256;
  size_t rollouts = 10000;
  if (const char* env = std::getenv("VELMORA_INSPECT")) inspect = env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--inspect=")) {
      inspect = arg.substr(10);
    } else if (arg.starts_with("--size_mib=")) {
      size_mib = std::stoull(arg.substr(11));
    } else if (arg.starts_with("--rollouts=")) {
      rollouts = std::stoull(arg.substr(11));
    } else {
      std::fprintf(stderr, "usage_bench: unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  if (inspect.empty()) inspect = (fs::canonical("/proc/self/exe").parent_path() / "velmora-inspect").string();
  bool have_inspect = fs::exists(inspect);
  bool have_jq = LookPath("jq").has_value();

  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  ToolOutput out(1);
  std::printf("Escaped tool output: one backslash per %.1f bytes\n", out.BackslashSpacing());

  const std::vector<Transcript> transcripts = {
      {"fixture", "claude", (dir / "fixture.jsonl").string(), kClaudeJq},
      {"claude", "claude", (dir / "claude.jsonl").string(), kClaudeJq},
      {"codex", "codex", (dir / "codex.jsonl").string(), kCodexJq},
  };
  WriteRepeated(transcripts[0].path, FixtureUnit(), size_mib << 20);
  ClaudeShape claude(out);
  WriteShaped(transcripts[1].path, "", claude, size_mib << 20);
  CodexShape codex(out);
  WriteShaped(transcripts[2].path, codex.Meta("/srv/work/T3"), codex, size_mib << 20);
  for (const Transcript& t : transcripts) Register(t, inspect, have_inspect, have_jq);

  // The incremental reader: a 1 GiB transcript, 1 MiB appended per call.
  const std::string big = (dir / "claude-1g.jsonl").string();
  WriteShaped(big, "", claude, uint64_t(1) << 30);
  std::string mib;
  while (mib.size() < (size_t(1) << 20)) {
    std::string turn = claude.Turn();
    if (turn.size() <= (size_t(64) << 10)) mib += turn;
  }
  harness::UsageCache cache;
  benchmark::RegisterBenchmark("UsageCache/1 GiB + 1 MiB per call", [&](benchmark::State& s) {
    if (!cache.Read(TranscriptFormat::kClaude, big)) s.SkipWithError("first read failed");
    double total = 0;
    for (auto _ : s) {
      std::ofstream(big, std::ios::binary | std::ios::app) << mib;
      auto t0 = std::chrono::steady_clock::now();
      Result<harness::TranscriptReading> r = cache.Read(TranscriptFormat::kClaude, big);
      double secs = Seconds(t0);
      total += secs;
      s.SetIterationTime(secs);
      if (!r) s.SkipWithError(r.error().Text().c_str());
    }
    if (s.iterations() > 0) Record("incremental", total / static_cast<double>(s.iterations()));
  })->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

  // The rollout search of a worktree that has no rollout yet.
  const fs::path codex_home = dir / "codex-home";
  WriteRollouts(codex_home, rollouts, out);
  const std::string searches = "CodexActiveRollout/" + std::to_string(rollouts) + " rollouts, none matching";
  auto search = [&](benchmark::State& s, harness::RolloutHeads* heads, const std::string& name) {
    for (auto _ : s) {
      auto t0 = std::chrono::steady_clock::now();
      Result<std::string> r = harness::CodexActiveRollout(Context::Background(), codex_home.string(),
                                                          "/srv/work/absent", DefaultRunner(), heads);
      double secs = Seconds(t0);
      s.SetIterationTime(secs);
      Record(name, secs);
      if (r) s.SkipWithError("found a rollout");
    }
  };
  benchmark::RegisterBenchmark((searches + "/no memory").c_str(), [&](benchmark::State& s) {
    search(s, nullptr, "search");
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  harness::RolloutHeads heads;
  benchmark::RegisterBenchmark((searches + "/first pass").c_str(), [&](benchmark::State& s) {
    search(s, &heads, "search first");
    s.counters["read"] = static_cast<double>(heads.reads());
  })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((searches + "/later passes").c_str(), [&](benchmark::State& s) {
    const uint64_t before = heads.reads();
    search(s, &heads, "search later");
    s.counters["read"] = static_cast<double>(heads.reads() - before);
  })->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nEach figure beside its floors on the same file (best of each):\n");
  for (const Transcript& t : transcripts) {
    PrintBesideFloors(t.name, t.harness == "claude" ? "ClaudeUsage" : "CodexUsage", "usage");
    PrintBesideFloors(t.name, "velmora-inspect usage", "inspect");
  }
  if (g_seconds.count("incremental")) {
    std::printf("  %-46s %8.2f ms (want < 5)\n", "UsageCache mean per call", g_seconds["incremental"] * 1000);
  }
  for (const auto& [key, what] : {std::pair<std::string, std::string>{"search", "no memory"},
                                   {"search first", "first pass with RolloutHeads"},
                                   {"search later", "later passes"}}) {
    if (g_seconds.count(key)) {
      std::printf("  %-46s %8.2f ms\n", ("rollout search, " + what).c_str(), g_seconds[key] * 1000);
    }
  }
  if (!have_inspect) std::printf("  (no velmora-inspect at %s)\n", inspect.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
