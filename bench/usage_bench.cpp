// Transcript usage reading against the tools an operator would otherwise
// use. Generates a 256 MiB Claude transcript with the line mix of the test
// fixture and times, side by side: `wc -l`, ClaudeUsage in this process,
// `velmora-inspect usage --harness claude` as a child (when the program exists), and
// jq extracting the same usage; then the incremental reader on a 1 GiB
// transcript that grows by 1 MiB between calls. Prints the ratios at the end.
//
//   usage_bench [--inspect=PATH] [--size_mib=256] [benchmark flags]
//
// PATH defaults to $VELMORA_INSPECT, else velmora-inspect beside this
// program. The data lives in a temporary directory removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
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

// The fixture's complete lines (its torn last line dropped), repeated.
std::string FixtureUnit() {
  Result<std::string> text = ReadFile(kFixture);
  if (!text) {
    std::fprintf(stderr, "usage_bench: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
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

void PrintRatio(const char* what, const std::string& a, const std::string& b, const char* want) {
  if (!g_seconds.count(a) || !g_seconds.count(b)) return;
  std::printf("  %-44s %8.2f   (%s)\n", what, g_seconds[a] / g_seconds[b], want);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string inspect;
  uint64_t size_mib = 256;
  if (const char* env = std::getenv("VELMORA_INSPECT")) inspect = env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--inspect=")) {
      inspect = arg.substr(10);
    } else if (arg.starts_with("--size_mib=")) {
      size_mib = std::stoull(arg.substr(11));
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
  const std::string unit = FixtureUnit();
  const std::string file = (dir / "claude-256.jsonl").string();
  const std::string big = (dir / "claude-1g.jsonl").string();
  WriteRepeated(file, unit, size_mib << 20);
  WriteRepeated(big, unit, uint64_t(1) << 30);
  std::string mib;
  while (mib.size() + unit.size() <= (size_t(1) << 20)) mib += unit;
  while (mib.size() < (size_t(1) << 20)) mib += "{\"type\":\"user\",\"message\":{\"content\":\"x\"}}\n";

  const std::string file_mib = std::to_string(fs::file_size(file) >> 20) + " MiB";
  benchmark::RegisterBenchmark(("wc -l/" + file_mib).c_str(), [&](benchmark::State& s) {
    TimeChild(s, "wc", {"wc", "-l", file});
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("ClaudeUsage/" + file_mib).c_str(), [&](benchmark::State& s) {
    Usage u;
    for (auto _ : s) {
      auto t0 = std::chrono::steady_clock::now();
      Result<Usage> r = harness::ClaudeUsage(file);
      double secs = Seconds(t0);
      s.SetIterationTime(secs);
      Record("usage", secs);
      if (!r) s.SkipWithError(r.error().Text().c_str());
      if (r) u = *r;
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * fs::file_size(file)));
    s.SetLabel(Show(u));
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  if (have_inspect) {
    benchmark::RegisterBenchmark(("velmora-inspect usage/" + file_mib).c_str(), [&](benchmark::State& s) {
      TimeChild(s, "inspect", {inspect, "usage", "--harness", "claude", file});
    })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  }
  if (have_jq) {
    benchmark::RegisterBenchmark(("jq/" + file_mib).c_str(), [&](benchmark::State& s) {
      TimeChild(s, "jq",
                {"jq", "-n", "-c",
                 "reduce (inputs | select(.isSidechain != true) | .message.usage | select(. != null and .input_tokens > 0)) "
                 "as $u (null; $u)",
                 file});
    })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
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

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nRatios (best of each):\n");
  PrintRatio("ClaudeUsage / wc -l", "usage", "wc", "want <= 4");
  PrintRatio("velmora-inspect usage / wc -l", "inspect", "wc", "want <= 4");
  PrintRatio("jq / velmora-inspect usage", "jq", "inspect", "want >= 20");
  PrintRatio("jq / ClaudeUsage", "jq", "usage", "want >= 20");
  if (g_seconds.count("incremental")) {
    std::printf("  %-44s %8.2f ms (want < 5)\n", "UsageCache mean per call", g_seconds["incremental"] * 1000);
  }
  if (!have_inspect) std::printf("  (no velmora-inspect at %s)\n", inspect.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
