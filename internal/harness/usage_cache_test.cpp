#include "internal/harness/usage_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include "internal/platform/text.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {

void PrintTo(const TranscriptReading& r, std::ostream* os) {
  *os << "{Input " << r.usage.Input << ", CacheRead " << r.usage.CacheRead << ", CacheWrite " << r.usage.CacheWrite
      << ", Output " << r.usage.Output << ", window " << r.window << "}";
}

namespace {

using velmora::testing::ReadTestFile;
using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

const std::string kTranscripts = DirName(__FILE__) + "/testdata/transcripts";

void Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

// Random transcript lines in the shapes that matter to the readers; every
// line is unique (a counter), so a rewrite never reproduces old bytes.
class LineGen {
 public:
  LineGen(TranscriptFormat format, uint32_t seed) : format_(format), rng_(seed) {}

  // quiet: lines that never change a reading, so that the answer after a
  // rewrite depends on what came before it.
  std::string Lines(int n, bool quiet = false) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (quiet ? Quiet() : Line()) + (Pick(4) == 0 ? "\r\n" : "\n");
    return out;
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::string N() { return std::to_string(Pick(5000)); }
  std::string Pad() { return std::string(Pick(10) == 0 ? Pick(40000) : Pick(200), 'x'); }

  std::string Quiet() {
    std::string id = "\"id\":" + std::to_string(++counter_);
    if (format_ == TranscriptFormat::kClaude) return "{" + id + ",\"type\":\"user\",\"pad\":\"" + Pad() + "\"}";
    return "{" + id + ",\"payload\":{\"type\":\"agent_message\",\"pad\":\"" + Pad() + "\"}}";
  }

  std::string Line() {
    std::string id = "\"id\":" + std::to_string(++counter_);
    if (format_ == TranscriptFormat::kClaude) {
      switch (Pick(8)) {
        case 0:
        case 1:
          return "{" + id + ",\"type\":\"assistant\",\"message\":{\"content\":\"" + Pad() +
                 "\",\"usage\":{\"input_tokens\":" + std::to_string(Pick(3)) + ",\"cache_read_input_tokens\":" +
                 N() + ",\"cache_creation_input_tokens\":" + N() + ",\"output_tokens\":" + N() + "}}}";
        case 2:
          return "{" + id + ",\"message\":{\"usage\":{\"\\u0069nput_tokens\":" + N() + "}}}";
        case 3:
          return "{" + id + ",\"message\":{\"usage\":{\"input_tokens\":" + N() + ".5}}}";
        case 4:
          return "{" + id + ",\"message\":{\"usage\":{\"input_tokens\":" + N();  // torn line
        case 5:
          return "{" + id + ",\"isSidechain\":true,\"message\":{\"usage\":{\"input_tokens\":" + N() + "}}}";
        default:
          return "{" + id + ",\"type\":\"user\",\"toolUseResult\":\"" + Pad() + "\\u001b[0m\"}";
      }
    }
    switch (Pick(6)) {
      case 0:
        return "{" + id + ",\"payload\":{\"type\":\"token_count\",\"info\":null}}";
      case 1:
      case 2:
        return "{" + id + ",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":" +
               N() + ",\"cached_input_tokens\":" + N() + ",\"output_tokens\":" + N() +
               "},\"model_context_window\":" + N() + "}}}";
      case 3:
        return "{" + id + ",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input\":" + N() +
               "}}}}";
      default:
        return "{" + id + ",\"payload\":{\"type\":\"function_call_output\",\"output\":\"" + Pad() + "\"}}";
    }
  }

  TranscriptFormat format_;
  std::mt19937 rng_;
  uint64_t counter_ = 0;
};

// The cache's answer equals the full reader's after every change a writer
// can make: appends cut anywhere (half-written lines), in-place rewrites,
// replacement by a new file, truncation.
TEST(UsageCacheTest, AgreesWithTheFullReaderWhileTheFileChanges) {
  for (TranscriptFormat format : {TranscriptFormat::kClaude, TranscriptFormat::kCodex}) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(::testing::Message() << (format == TranscriptFormat::kClaude ? "claude" : "codex")
                                        << " seed " << seed);
      TempDir dir;
      const std::string path = dir.Path("t.jsonl");
      LineGen gen(format, seed);
      // Odd seeds read in small pieces, so that lines straddle reads.
      const size_t chunk = seed % 2 == 1 ? 97 : kReadChunk;
      UsageCache cache(chunk);
      std::string pending;  // the rest of the lines being appended
      WriteTestFile(path, "");
      for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE(step);
        size_t size = std::filesystem::file_size(path);
        switch (gen.Pick(12)) {
          case 0: {  // rewrite in place from some point on, often past the old end
            std::filesystem::resize_file(path, size - gen.Pick(std::min<size_t>(size, 2000) + 1));
            pending.clear();
            Append(path, gen.Lines(1 + int(gen.Pick(8)), gen.Pick(2) == 0));
            break;
          }
          case 1: {  // a new file renamed over the old one
            WriteTestFile(dir.Path("new"), gen.Lines(int(gen.Pick(6))));
            std::filesystem::rename(dir.Path("new"), path);
            pending.clear();
            break;
          }
          case 2:  // truncated
            std::filesystem::resize_file(path, gen.Pick(size + 1));
            pending.clear();
            break;
          case 3:  // nothing new
            break;
          default: {  // an append cut at any byte
            if (pending.empty()) pending = gen.Lines(1 + int(gen.Pick(4)));
            size_t n = 1 + gen.Pick(pending.size());
            Append(path, pending.substr(0, n));
            pending.erase(0, n);
          }
        }
        Result<TranscriptReading> want = ReadTranscript(format, path, chunk);
        ASSERT_TRUE(want) << want.error().Text();
        ASSERT_EQ(*ReadTranscript(format, path), *want);
        Result<TranscriptReading> got = cache.Read(format, path);
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_EQ(*got, *want);
      }
    }
  }
}

TEST(UsageCacheTest, FixturesReadInPieces) {
  struct Case {
    const char* name;
    TranscriptFormat format;
    std::string file;
  };
  const Case cases[] = {
      {"claude", TranscriptFormat::kClaude, "/claude/session.jsonl"},
      {"claude sidechain", TranscriptFormat::kClaude, "/claude/sidechain.jsonl"},
      {"codex", TranscriptFormat::kCodex,
       "/codex/rollout-2026-12-01T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"},
      {"codex seed keys", TranscriptFormat::kCodex, "/codex/rollout-seed-keys.jsonl"},
      {"codex unified exec", TranscriptFormat::kCodex, "/codex/rollout-unified-exec.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ReadTestFile(kTranscripts + c.file);
    TempDir dir;
    const std::string path = dir.Path("t.jsonl");
    WriteTestFile(path, "");
    UsageCache cache;
    for (size_t at = 0; at < text.size(); at += 997) {
      Append(path, text.substr(at, 997));
      ASSERT_EQ(*cache.Read(c.format, path), *ReadTranscript(c.format, path));
    }
  }
}

TEST(UsageCacheTest, ReadsOnlyTheAppendedBytes) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  const std::string early = "{\"message\":{\"usage\":{\"input_tokens\":5}}}\n";
  const std::string filler = "{\"type\":\"user\",\"pad\":\"" + std::string(8000, 'x') + "\"}\n";
  WriteTestFile(path, early + filler);
  UsageCache cache;
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{5, 0, 0, 0}));
  // An in-place edit far before the remembered offset is not looked at
  // again; only the appended line is.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(early.find('5'));
  f << '6';
  f.close();
  Append(path, "{\"type\":\"user\"}\n");
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{5, 0, 0, 0}));
  EXPECT_EQ(ReadTranscript(TranscriptFormat::kClaude, path)->usage, (Usage{6, 0, 0, 0}));
  // A change of format starts over.
  EXPECT_EQ(cache.Read(TranscriptFormat::kCodex, path)->usage, Usage{});
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{6, 0, 0, 0}));
}

TEST(UsageCacheTest, OverlongLinesWhileBeingWritten) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  const std::string small = "{\"message\":{\"usage\":{\"input_tokens\":3}}}\n";
  std::string big = "{\"message\":{\"usage\":{\"input_tokens\":9},\"pad\":\"" + std::string(kMaxTranscriptLine, 'x') + "\"}}\n";
  UsageCache cache;
  WriteTestFile(path, small + big.substr(0, 1000));
  EXPECT_EQ(*cache.Read(TranscriptFormat::kClaude, path), *ReadTranscript(TranscriptFormat::kClaude, path));
  Append(path, big.substr(1000, kMaxTranscriptLine - 1000));
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{3, 0, 0, 0}));
  Append(path, big.substr(kMaxTranscriptLine) + "{\"message\":{\"usage\":{\"input_tokens\":4}}}");
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{4, 0, 0, 0}));
  EXPECT_EQ(ReadTranscript(TranscriptFormat::kClaude, path)->usage, (Usage{4, 0, 0, 0}));
}

// An idle agent's transcript is looked at every pass: once it has settled,
// a stat that shows the same file, size and times stands for the bytes read
// last time, the unfinished last line included; anything else reads.
TEST(UsageCacheTest, AnUnchangedSettledFileCostsAStat) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  const std::string unfinished = "{\"message\":{\"usage\":{\"input_tokens\":4}}}";
  WriteTestFile(path, "{\"message\":{\"usage\":{\"input_tokens\":3}}}\n" + unfinished);
  UsageCache cache(kReadChunk, std::chrono::seconds(0));
  auto same = [&](uint64_t reads) {
    Result<TranscriptReading> got = cache.Read(TranscriptFormat::kClaude, path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, *ReadTranscript(TranscriptFormat::kClaude, path));
    EXPECT_EQ(cache.reads(), reads);
  };
  same(1);
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{4, 0, 0, 0}));
  same(1);
  Append(path, "\n");
  same(2);
  same(2);
  // Times put back as they were still change the status time.
  const auto written = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, written - std::chrono::hours(1));
  std::filesystem::last_write_time(path, written);
  same(3);
  // Another file of the same size renamed over it.
  WriteTestFile(dir.Path("new"), ReadTestFile(path));
  std::filesystem::rename(dir.Path("new"), path);
  same(4);
  // Another format is read as that format.
  EXPECT_EQ(cache.Read(TranscriptFormat::kCodex, path)->usage, Usage{});
  EXPECT_EQ(cache.reads(), 5u);
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{4, 0, 0, 0}));
  EXPECT_EQ(cache.reads(), 6u);
  // A link in its place is refused as it was, not taken for the file.
  std::filesystem::rename(path, dir.Path("real"));
  std::filesystem::create_symlink(dir.Path("real"), path);
  Result<TranscriptReading> link = cache.Read(TranscriptFormat::kClaude, path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "read " + path + ": not a regular file (symbolic link)");
}

// A file's times tick coarsely: a rewrite of the same size right after a
// read may leave its status as it was, so a file read just after it
// changed is read again, whatever its status says.
TEST(UsageCacheTest, AFileChangedJustBeforeItWasReadIsReadAgain) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  WriteTestFile(path, "{\"message\":{\"usage\":{\"input_tokens\":3}}}\n");
  UsageCache cache;
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{3, 0, 0, 0}));
  const auto written = std::filesystem::last_write_time(path);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::string("{\"message\":{\"usage\":{\"input_tokens\":").size());
  f << '7';
  f.close();
  std::filesystem::last_write_time(path, written);
  EXPECT_EQ(cache.Read(TranscriptFormat::kClaude, path)->usage, (Usage{7, 0, 0, 0}));
  EXPECT_EQ(cache.reads(), 2u);
}

TEST(UsageCacheTest, FailuresForgetThePath) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  UsageCache cache;
  Result<TranscriptReading> missing = cache.Read(TranscriptFormat::kClaude, path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(cache.size(), 0u);

  WriteTestFile(path, "{\"message\":{\"usage\":{\"input_tokens\":3}}}\n");
  ASSERT_TRUE(cache.Read(TranscriptFormat::kClaude, path));
  EXPECT_EQ(cache.size(), 1u);
  std::filesystem::remove(path);
  EXPECT_FALSE(cache.Read(TranscriptFormat::kClaude, path));
  EXPECT_EQ(cache.size(), 0u);

  WriteTestFile(path, "{\"message\":{\"usage\":{\"input_tokens\":3}}}\n");
  ASSERT_TRUE(cache.Read(TranscriptFormat::kClaude, path));
  cache.Forget(path);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(UsageCacheTest, ReadersByHarness) {
  UsageCache cache;
  UsageReader claude = cache.Reader("claude");
  EXPECT_EQ(*claude(kTranscripts + "/claude/session.jsonl"), (Usage{6, 140000, 1200, 2048}));
  EXPECT_EQ(*cache.ReadUsage("codex", kTranscripts + "/codex/rollout-seed-keys.jsonl"), (Usage{7000, 3000, 0, 0}));
  EXPECT_EQ(*cache.ReadUsage("opencode", kTranscripts + "/opencode/msg_fa449cdbd001.json"),
            (Usage{2, 0, 12364, 37}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.ReadUsage("gemini", "/x").error().Text(), "usage: harness \"gemini\" has no usage reader");
}

}  // namespace
}  // namespace velmora::harness
