/*
 * Checks the transcript readers against fixture transcripts, tables of single lines and generated
 * text, and checks the searches that lead from a worktree to its transcript. Three independent
 * statements of the expected behaviour carry much of the weight: a plain version of MayHold, a
 * scanner that parses every line, and an in-memory split of the text; the filtering block reader
 * has to agree with them. The search tests point HOME and CODEX_HOME at temporary directories and
 * mostly replace sqlite3 with a table of canned output, so directory layout, row order and file
 * type decide each answer. The environment is process-wide, so these tests cannot share a process
 * with threads that read it meanwhile.
 */
#include "internal/harness/occupancy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "internal/harness/activity.h"
#include "internal/harness/usage_cache.h"
#include "testing/support/fifo.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Usage;
// inside the unnamed namespace below it would not be found and failures would print raw bytes.
void PrintTo(const Usage& u, std::ostream* os) {
  *os << "{Input " << u.Input << ", CacheRead " << u.CacheRead << ", CacheWrite " << u.CacheWrite << ", Output "
      << u.Output << "}";
}

namespace {

using velmora::testing::ReadTestFile;
using velmora::testing::TempDir;
using velmora::testing::WriteTestFile;

// Derived from the path the compiler was given for this source, so when that path is relative the
// tests have to run from the directory it is relative to.
const std::string kTranscripts = DirName(__FILE__) + "/testdata/transcripts";
// Built from kTranscripts, which must stay defined above it: within one source file, globals are
// initialised in order of definition.
const std::string kCodexRollout =
    kTranscripts + "/codex/rollout-2026-12-01T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying the text, so the name has to outlive the object; the
  // callers pass string literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before anything is set, because setenv and unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Scopes nest: an inner object puts back what the outer one had set, provided they are destroyed
  // in reverse order, as locals and members are.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned.
  const char* name_;
  // nullopt means the variable was not set, which is kept apart from set but empty, so that the
  // destructor unsets it again in the first case.
  std::optional<std::string> old_;
};

// Each line gets a line feed, the last one too; cases about an unfinished last line therefore
// build their text by hand.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The reading with every line parsed, unfiltered.
TranscriptReading ParseAll(TranscriptFormat format, const std::string& text) {
  // A fresh scanner starts from a zero reading. The splitting is done here in memory, independent
  // of the file readers, and applies no kMaxTranscriptLine, so texts with longer lines cannot be
  // compared through it.
  UsageScanner scanner(format, UsageScanner::Lines::kParseAll);
  for (std::string line : Split(text, '\n')) {
    // The empty check has to come first, since back() on an empty string is undefined. One "\r" at
    // most is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    scanner.Add(line);
  }
  return scanner.reading();
}

// Covers both ends of the clamp, windows that cannot be divided by, and sums that do not fit in 64
// bits.
TEST(FractionTest, ClampsAndIgnoresOutput) {
  struct Case {
    const char* name;
    Usage usage;
    int64_t window;
    double want;
  };
  // In "half", 50 + 30 + 20 = 100 over 200 gives 0.5, and the 999 output tokens have no part in
  // it. The window cases expect 0 rather than a division by zero or a negative share.
  static const Case kCases[] = {
      {"window zero", {1000, 0, 0, 0}, 0, 0},
      {"window negative", {1000, 0, 0, 0}, -5, 0},
      {"half", {50, 30, 20, 999}, 200, 0.5},
      {"one and a half times the window", {100, 50, 0, 0}, 100, 1},
      {"output only", {0, 0, 0, 1'000'000}, 100, 0},
      {"negative counts", {-500, 0, 0, 0}, 100, 0},
      {"sum past int64 saturates", {INT64_MAX, INT64_MAX, 1, 0}, 100, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Fraction(c.usage, c.window), c.want);
  }
  // 1 + 2 + 3 = 6; the four differing values show that it is Output that is left out.
  EXPECT_EQ(Numerator(Usage{1, 2, 3, 4}), 6);
  // One more than INT64_MAX would be signed overflow, which is undefined in C++, so the sum is
  // expected to stay at the maximum.
  EXPECT_EQ(Numerator(Usage{INT64_MAX, 1, 0, 0}), INT64_MAX);
}

// Pins the readings of whole recorded transcripts, one or more per harness; a changed fixture
// means changed numbers here.
TEST(FixtureTest, ExpectedReadings) {
  Result<Usage> claude = ClaudeUsage(kTranscripts + "/claude/session.jsonl");
  // A failed Result must not be dereferenced, so the assertion ends the test with the error's text
  // before the next line reads the value.
  ASSERT_TRUE(claude) << claude.error().Text();
  EXPECT_EQ(*claude, (Usage{6, 140000, 1200, 2048}));
  // 6 + 140000 + 1200 = 141206; the 2048 output tokens are not in it.
  EXPECT_EQ(Numerator(*claude), 141206);
  // A sub-agent is running: the lines with usage that come last are its own.
  const std::string sidechain = kTranscripts + "/claude/sidechain.jsonl";
  EXPECT_EQ(*ClaudeUsage(sidechain), (Usage{4, 30000, 2000, 120}));
  // The unfiltered parse gives the same answer, so it is the line's own isSidechain that excludes
  // the sub-agent, not the check that passes lines over unparsed.
  EXPECT_EQ(ParseAll(TranscriptFormat::kClaude, ReadTestFile(sidechain)).usage, (Usage{4, 30000, 2000, 120}));

  Result<TranscriptReading> codex = ReadTranscript(TranscriptFormat::kCodex, kCodexRollout);
  ASSERT_TRUE(codex) << codex.error().Text();
  EXPECT_EQ(codex->usage, (Usage{14000, 47000, 0, 4400}));
  // Codex counts cache reads inside input_tokens. Since they are subtracted from Input, adding
  // CacheRead again counts them once: 14000 + 47000 = 61000.
  EXPECT_EQ(Numerator(codex->usage), 61000);
  EXPECT_EQ(codex->window, 258400);
  // CodexUsage gives the same reading without the window.
  EXPECT_EQ(*CodexUsage(kCodexRollout), codex->usage);

  Result<TranscriptReading> unified =
      ReadTranscript(TranscriptFormat::kCodex, kTranscripts + "/codex/rollout-unified-exec.jsonl");
  ASSERT_TRUE(unified) << unified.error().Text();
  EXPECT_EQ(*unified, (TranscriptReading{{2000, 50000, 0, 700}, 272000}));
  EXPECT_EQ(ParseAll(TranscriptFormat::kCodex, ReadTestFile(kTranscripts + "/codex/rollout-unified-exec.jsonl")),
            *unified);

  // This transcript mixes both spellings of the keys, so it is read twice: whole, and cut down to
  // its first line.
  const std::string seed = kTranscripts + "/codex/rollout-seed-keys.jsonl";
  Result<TranscriptReading> seed_keys = ReadTranscript(TranscriptFormat::kCodex, seed);
  ASSERT_TRUE(seed_keys) << seed_keys.error().Text();
  EXPECT_EQ(seed_keys->usage, (Usage{7000, 3000, 0, 0}));
  EXPECT_EQ(seed_keys->window, 272000);
  TempDir dir;
  std::string first_line = ReadTestFile(seed);
  // Keeps the first line with its line feed. The first line alone gives a different usage from the
  // whole, which shows that a later event replaced it.
  first_line.resize(first_line.find('\n') + 1);
  WriteTestFile(dir.Path("newer.jsonl"), first_line);
  EXPECT_EQ(*CodexUsage(dir.Path("newer.jsonl")), (Usage{20000, 100000, 5000, 900}));

  Result<Usage> opencode = OpenCodeUsage(kTranscripts + "/opencode/msg_fa449cdbd001.json");
  ASSERT_TRUE(opencode) << opencode.error().Text();
  // The initialisers follow the order of Usage (input, cache read, cache write, output), not that
  // of the record's keys.
  EXPECT_EQ(*opencode, (Usage{2, 0, 12364, 37}));
}

// Four different counts, so that two fields swapped by a reader would show.
const std::string kU1 =
    R"({"type":"assistant","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":20,"cache_creation_input_tokens":30,"output_tokens":40}}})";
const Usage kUsage1{10, 20, 30, 40};

// Feeds one text per rule to the file reader and to the unfiltered parser, and expects the same
// usage from both.
TEST(ClaudeUsageTest, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    Usage want;
  };
  // The fractional costUSD is there on purpose: a fraction makes a line not count only in a value
  // that is read, so every line built here also checks that unlisted keys are ignored.
  auto usage_line = [](const std::string& usage) {
    return R"({"type":"assistant","costUSD":0.25,"message":{"usage":)" + usage + "}}";
  };
  // Most cases put kU1 first and the line in question second. Wanting kUsage1 then means that the
  // second line did not count, and wanting other numbers means that it replaced all four counts,
  // absent keys becoming 0. The integer case uses 9223372036854775808, one more than INT64_MAX.
  // The sidechain cases place the key before, after and inside the message, since only the
  // top-level one, in its last occurrence, decides.
  const std::vector<Case> cases = {
      {"no usage anywhere", Join({R"({"type":"summary"})", R"({"message":{"content":"x"}})"}), {}},
      {"input_tokens 0 does not count",
       Join({kU1, usage_line(R"({"input_tokens":0,"cache_read_input_tokens":999})")}), kUsage1},
      {"negative input_tokens does not count", Join({kU1, usage_line(R"({"input_tokens":-3})")}), kUsage1},
      {"later line replaces all four counts", Join({kU1, usage_line(R"({"input_tokens":7})")}), {7, 0, 0, 0}},
      {"null counts read as 0",
       Join({kU1, usage_line(R"({"input_tokens":7,"cache_read_input_tokens":null})")}), {7, 0, 0, 0}},
      {"fraction skips the line", Join({kU1, usage_line(R"({"input_tokens":7.0})")}), kUsage1},
      {"exponent skips the line", Join({kU1, usage_line(R"({"input_tokens":7,"output_tokens":1e3})")}), kUsage1},
      {"string count skips the line", Join({kU1, usage_line(R"({"input_tokens":"7"})")}), kUsage1},
      {"integer past int64 skips the line",
       Join({kU1, usage_line(R"({"input_tokens":9223372036854775808})")}), kUsage1},
      {"usage of the wrong type skips the line", Join({kU1, usage_line(R"([1,2])")}), kUsage1},
      {"message of the wrong type skips the line", Join({kU1, R"({"message":"input_tokens"})"}), kUsage1},
      {"line that is not an object", Join({kU1, R"(["input_tokens",5])"}), kUsage1},
      {"trailing text after the object", Join({kU1, usage_line(R"({"input_tokens":7})") + " x"}), kUsage1},
      {"CR LF line ends", kU1 + "\r\n" + usage_line(R"({"input_tokens":8})") + "\r\n", {8, 0, 0, 0}},
      {"last line without line feed counts", kU1 + "\n" + usage_line(R"({"input_tokens":9})"), {9, 0, 0, 0}},
      {"half-written last line is skipped", kU1 + "\n" + R"({"message":{"usage":{"input_tokens":99)", kUsage1},
      {"escaped key letters",
       Join({kU1, R"({"message":{"usage":{"\u0069nput_tokens":11}}})"}), {11, 0, 0, 0}},
      {"escaped backslash is no escaped letter",
       Join({kU1, R"({"message":{"usage":{"\\u0069nput_tokens":11}}})"}), kUsage1},
      {"key repeated: last occurrence", Join({usage_line(R"({"input_tokens":5,"input_tokens":6})")}), {6, 0, 0, 0}},
      {"bytes that are not UTF-8 in the content",
       Join({kU1, std::string(R"({"message":{"content":"bin )") + "\xff\xfe\xc3" +
                      R"(","usage":{"input_tokens":12}}})"}),
       {12, 0, 0, 0}},
      {"unpaired surrogate escape in the content",
       Join({kU1, R"({"message":{"content":"cut \ud83d","usage":{"input_tokens":13}}})"}), {13, 0, 0, 0}},
      {"bad escape still fails", Join({kU1, R"({"message":{"content":"\q","usage":{"input_tokens":14}}})"}),
       kUsage1},
      {"empty lines", "\n\n" + kU1 + "\n\n", kUsage1},
      {"sub-agent line does not count",
       Join({kU1, R"({"isSidechain":true,"message":{"usage":{"input_tokens":50}}})"}), kUsage1},
      {"main line counts", Join({R"({"isSidechain":false,"message":{"usage":{"input_tokens":50}}})"}), {50, 0, 0, 0}},
      {"isSidechain null is the main line",
       Join({kU1, R"({"isSidechain":null,"message":{"usage":{"input_tokens":50}}})"}), {50, 0, 0, 0}},
      {"isSidechain after the usage", Join({kU1, R"({"message":{"usage":{"input_tokens":50}},"isSidechain":true})"}),
       kUsage1},
      {"isSidechain repeated: last occurrence",
       Join({kU1, R"({"isSidechain":false,"message":{"usage":{"input_tokens":50}},"isSidechain":true})"}), kUsage1},
      {"isSidechain of the wrong type skips the line",
       Join({kU1, R"({"isSidechain":"false","message":{"usage":{"input_tokens":50}}})"}), kUsage1},
      {"isSidechain inside the message is not the line's",
       Join({kU1, R"({"message":{"isSidechain":true,"usage":{"input_tokens":50}}})"}), {50, 0, 0, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path, so each text has to replace the one before it.
    WriteTestFile(dir.Path("t.jsonl"), c.text);
    Result<Usage> got = ClaudeUsage(dir.Path("t.jsonl"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // Run without the filter too, so that a wrong expectation in the table is told apart from a
    // line the filter dropped.
    EXPECT_EQ(ParseAll(TranscriptFormat::kClaude, c.text).usage, c.want);
  }
}

// MayHold stated plainly: the word as it is, or a \u escape of a letter or
// "_" whose backslash starts an escape.
bool PlainMayHold(std::string_view line, std::string_view word) {
  // The whole word is enough wherever it stands, even inside a string value; the parser sorts that
  // out later.
  if (line.find(word) != std::string_view::npos) return true;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') continue;
    // substr stops at the end of the line, so an escape cut short comes out with fewer than six
    // bytes and fails the size check, which also guards the index below.
    std::string_view escape = line.substr(i, 6);
    if (escape.size() == 6 && escape.substr(1, 3) == "u00" && escape[4] >= '4' && escape[4] <= '7') return true;
    ++i;  // the escaped character
  }
  return false;
}

// Pieces of lines that are hard on the filter: the keys whole, cut short,
// spelled with escapes (some of them escaped backslashes, so not escapes),
// escapes that are no letters, and the bytes the sieve looks at alone.
const char* const kPieces[] = {
    "input_tokens", "token_count", "input_token", "nput_tokens", "oken_count", "\\u0069nput_tokens",
    "t\\u006fken_count", "\\\\u0069nput_tokens", "\\\\\\u0069", "\\\\\\\\u0069", "\\u005f", "\\u0049",
    "\\u007a", "\\u0080", "\\u0030", "\\u001b[0m", "\\u00", "\\u006", "\\\"", "\\\\", "\\n", "\\", "u0069",
    "k", "i", "t", "s", "n", "_", "\r", "\"", "{", " ", "inpu", "t_tokens", "tok", "en_count",
};

// Joins randomly picked pieces; 0 pieces give an empty string. No piece holds a line feed, which
// lets TrickyTranscript put the result inside a single line.
std::string TrickyText(std::mt19937& rng, size_t pieces) {
  std::string s;
  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (size_t i = 0; i < pieces; ++i) {
    // About one piece in six is a run of 0 to 69 equal characters instead. A run of backslashes
    // matters most: whether its length is odd or even decides if the piece after it is escaped.
    if (pick(6) == 0) {
      s += std::string(pick(70), "xk\\ "[pick(4)]);
    } else {
      s += kPieces[pick(std::size(kPieces))];
    }
  }
  return s;
}

TEST(MayHoldTest, AgreesWithThePlainStatement) {
  // The fixed seed makes a failure repeatable with the same build. The distributions are left to
  // the standard library, so another library may draw other lines.
  std::mt19937 rng(7);
  for (std::string_view word : {"input_tokens", "token_count"}) {
    SCOPED_TRACE(word);
    for (int i = 0; i < 20000; ++i) {
      // Lengths cycle through 0 to 39 pieces, so the empty line is among them and each length is
      // drawn 500 times per word.
      std::string line = TrickyText(rng, i % 40);
      ASSERT_EQ(MayHold(line, word), PlainMayHold(line, word)) << line;
    }
    // One candidate at every place of a long line, whose blocks are sifted
    // whole and whose last bytes one by one; and one cut by the line's end.
    for (const char* piece : {"input_tokens", "token_count", "\\u0069", "\\\\u0069", "\\\\\\u0069"}) {
      // The line keeps one length while the piece moves through it, so every alignment of the
      // piece is met.
      for (size_t at = 0; at <= 300; ++at) {
        std::string line = std::string(at, 'x') + piece + std::string(300 - at, 'x');
        ASSERT_EQ(MayHold(line, word), PlainMayHold(line, word)) << piece << " at " << at;
        // Drops the padding after the piece and the piece's last byte. For "input_tokens" at 0
        // that leaves the 11 bytes "input_token", and for an escape it leaves one digit too few;
        // neither may be taken for a hit or read past the end.
        std::string cut = line.substr(0, at + std::strlen(piece) - 1);
        ASSERT_EQ(MayHold(cut, word), PlainMayHold(cut, word)) << piece << " cut at " << at;
      }
    }
  }
}

// Transcript lines in every shape AddFile must get right: lines that count
// (each with its own count, so that a line lost shows), keys escaped or
// inside strings, torn lines, empty lines, CR LF, lines far longer than a
// read with the key at either end.
std::string TrickyTranscript(std::mt19937& rng, TranscriptFormat format, int lines) {
  // n must be at least 1 here as well.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const bool claude = format == TranscriptFormat::kClaude;
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // Counts start at 1 because a Claude line with input_tokens 0 does not count and would make a
    // lost line invisible.
    const std::string n = std::to_string(1 + i);
    // A bare key and value without the outer braces, so that the cases below can set padding
    // before or after it.
    const std::string usage = claude ? R"("message":{"usage":{"input_tokens":)" + n + "}}"
                                     : R"("payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                                           n + "}}}";
    // A string value ending in an escaped quote, an escaped backslash and an escaped "n", just
    // before the quote that closes it. The random part may hold a raw quote or a bad escape, which
    // makes the line malformed; both readers then have to skip it alike. One time in three the run
    // of "x" may reach 5999 bytes, more than the largest read the test uses.
    const std::string pad = "\"" + TrickyText(rng, pick(8)) + std::string(pick(3) == 0 ? pick(6000) : pick(60), 'x') +
                            "\\\"\\\\\\n\"";
    // Nine equally likely draws: 0 and 1 both give a plain counting line, and 8 falls to the
    // default, a line without the key unless the padding brings one in.
    switch (pick(9)) {
      case 0:
      case 1:
        out += "{" + usage + "}";
        break;
      case 2:
        // Raw strings keep the escape as six characters in the transcript; in an ordinary literal
        // the backslash would have to be doubled.
        out += claude ? R"({"message":{"usage":{"\u0069nput_tokens":)" + n + "}}}"
                      : R"({"payload":{"type":"t\u006fken_count","info":{"last_token_usage":{"input_tokens":)" + n +
                            "}}}}";
        break;
      case 3:  // the key inside a string, its backslash escaped
        // The word is present, so the line is parsed, but it sits in a string value and the parse
        // must leave the reading as it was.
        out += claude ? R"({"message":{"content":"\"input_tokens\": 5 \\u0069nput_tokens","usage":null}})"
                      : R"({"payload":{"type":"output","output":"\"type\":\"token_count\""}})";
        break;
      case 4:
        // With the padding first, the line may begin several reads before its key turns up, so its
        // start has to be recovered.
        out += "{\"pad\":" + pad + "," + usage + "}";
        break;
      case 5:
        // With the padding last, the key is seen long before the end of the line is.
        out += "{" + usage + ",\"pad\":" + pad + "}";
        break;
      case 6:
        // At least the last byte of the usage and the closing brace are lost. The line feed still
        // follows, so this is a torn line in the middle of the file, unlike the unfinished last
        // lines the test gets by cutting.
        out += "{" + usage.substr(0, pick(usage.size()));  // torn
        break;
      case 7:
        break;  // empty
      default:
        out += "{\"type\":\"user\",\"content\":" + pad + "}";
    }
    // A third of the lines end in CR LF, empty ones included.
    out += pick(3) == 0 ? "\r\n" : "\n";
  }
  return out;
}

// The block reader against Add line by line (kParseAll reads with the line
// reader): the same reading, the same end, from the start of any line,
// with keys cut anywhere by the reads.
TEST(AddFileTest, AgreesWithReadingLineByLine) {
  TempDir dir;
  const std::string path = dir.Path("t.jsonl");
  std::mt19937 rng(11);
  for (TranscriptFormat format : {TranscriptFormat::kClaude, TranscriptFormat::kCodex}) {
    for (int round = 0; round < 6; ++round) {
      const std::string text = TrickyTranscript(rng, format, 40);
      SCOPED_TRACE(::testing::Message() << (format == TranscriptFormat::kClaude ? "claude" : "codex") << " round "
                                        << round);
      // Cut after every line feed and at bytes in between, so that the last
      // line is every kind of unfinished line.
      std::vector<size_t> cuts = {0, text.size()};
      for (size_t at = 0; at < text.size(); ++at) {
        // The cuts at 1, 332, 663 and so on fall inside lines; those after a line feed leave a
        // complete last line. A cut that occurs twice only repeats work.
        if (text[at] == '\n' || at % 331 == 0) cuts.push_back(at + 1);
      }
      for (size_t cut : cuts) {
        const std::string prefix = text.substr(0, cut);
        WriteTestFile(path, prefix);
        Result<FileHandle> file = OpenRead(path);
        ASSERT_TRUE(file) << file.error().Text();
        // Every third cut is read from the start. Otherwise reading begins at a line start near
        // the middle: for cut 100, with the nearest line feed at or before byte 50 at 42, from is
        // 43. A start in the middle of a line would hand both readers a fragment.
        const size_t from = cut % 3 == 0 ? 0 : prefix.rfind('\n', cut / 2) + 1;  // npos + 1 is 0
        // Each size is larger than a key in any spelling used here, so a key can be split between
        // two reads but is not spread over many. The small sizes make the long padded lines span
        // dozens of reads.
        for (size_t chunk : {32, 61, 97, 4096}) {
          SCOPED_TRACE(::testing::Message() << "cut " << cut << " from " << from << " chunk " << chunk);
          // New scanners for each round, because a scanner's reading carries over from one AddFile
          // to the next.
          UsageScanner fast(format);
          UsageScanner every(format, UsageScanner::Lines::kParseAll);
          Result<UsageScanner::FileEnd> got = fast.AddFile(file->get(), path, from, chunk);
          // Runs on the same descriptor with the same offset, so the result may not depend on
          // where the first reader left the file position.
          Result<UsageScanner::FileEnd> want = every.AddFile(file->get(), path, from, chunk);
          ASSERT_TRUE(got) << got.error().Text();
          ASSERT_TRUE(want) << want.error().Text();
          // Compares the offset after the last line feed and the reading up to there, which an
          // incremental reader needs in order to resume.
          ASSERT_EQ(*got, *want);
          // This reading also includes a last line without a line feed, which the one inside
          // FileEnd leaves out.
          ASSERT_EQ(fast.reading(), every.reading());
        }
        // The whole prefix read from its start, against the in-memory split; this does not go
        // through the line reader used as the reference above.
        ASSERT_EQ(*ReadTranscript(format, path), ParseAll(format, prefix));
      }
    }
  }
}

// Tests the limit from both sides with lines of about 64 MiB, so it needs some hundreds of
// megabytes of memory and disk.
TEST(ClaudeUsageTest, LinesPastTheLimitAreSkippedOthersRead) {
  TempDir dir;
  // The padding alone is as long as the limit, so the line exceeds it. It is valid and has a usage
  // of 77, which would win if the line were read.
  std::string big = R"({"message":{"content":")" + std::string(kMaxTranscriptLine, 'a') +
                    R"(","usage":{"input_tokens":77}}})";
  // A line of exactly the limit, line feed included, is still read.
  std::string at_limit = R"({"message":{"usage":{"input_tokens":5}},"pad":")";
  // The 3 stands for the closing quote, the closing brace and the line feed, which bring the line
  // to exactly kMaxTranscriptLine.
  at_limit += std::string(kMaxTranscriptLine - at_limit.size() - 3, 'b') + "\"}";
  ASSERT_EQ(at_limit.size() + 1, kMaxTranscriptLine);
  WriteTestFile(dir.Path("t.jsonl"), Join({at_limit, big}));
  Result<Usage> got = ClaudeUsage(dir.Path("t.jsonl"));
  ASSERT_TRUE(got) << got.error().Text();
  // 5 comes from the line at the limit; the 77 after it was skipped without an error.
  EXPECT_EQ(*got, (Usage{5, 0, 0, 0}));
  // Reading goes on after the skipped line.
  WriteTestFile(dir.Path("t.jsonl"), Join({at_limit, big, kU1}));
  // The skip has to end at the long line's own line feed, or kU1 would be lost with it.
  EXPECT_EQ(*ClaudeUsage(dir.Path("t.jsonl")), kUsage1);
}

// Checks the usage and the window separately, since they follow different rules: an event replaces
// the usage even with zeros, but changes the window only when it names a positive one.
TEST(CodexUsageTest, LineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Usage want;
    int64_t window;
  };
  // Wraps any JSON text as the info of a token_count event, malformed or wrongly typed text
  // included.
  auto tc = [](const std::string& info) {
    return R"({"type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}";
  };
  // 1000 input tokens, 400 of them cached, give Input 600 and CacheRead 400.
  const std::string base = tc(
      R"({"last_token_usage":{"input_tokens":1000,"cached_input_tokens":400,"output_tokens":50},"model_context_window":272000})");
  const Usage base_usage{600, 400, 0, 50};
  // base usually comes first, so that a skipped event shows as base_usage and an event without
  // usage as zeros with the window kept. "cached more than input" gives 5 - 9, held at 0, while
  // CacheRead stays 9. The short keys are taken as they stand, 70 and 30 without subtraction, and
  // their output is not read. With both spellings present the long keys decide: 8 - 1 = 7.
  const std::vector<Case> cases = {
      {"no token_count", {R"({"type":"event_msg","payload":{"type":"agent_message"}})"}, {}, 0},
      {"info null", {base, tc("null")}, {}, 272000},
      {"last_token_usage absent", {base, tc(R"({"model_context_window":1})")}, {}, 1},
      {"cached more than input", {tc(R"({"last_token_usage":{"input_tokens":5,"cached_input_tokens":9}})")},
       {0, 9, 0, 0}, 0},
      {"cache write key",
       {tc(R"({"last_token_usage":{"input_tokens":10,"cached_input_tokens":4,"cache_write_input_tokens":3,"output_tokens":2}})")},
       {6, 4, 3, 2}, 0},
      {"short keys", {base, tc(R"({"last_token_usage":{"input":70,"cached_input":30,"output":9}})")},
       {70, 30, 0, 0}, 272000},
      {"real keys win over short ones",
       {tc(R"({"last_token_usage":{"input":70,"cached_input":30,"input_tokens":8,"cached_input_tokens":1}})")},
       {7, 1, 0, 0}, 0},
      {"other payload types ignored", {base, R"({"payload":{"type":"token_counts","info":null}})"}, base_usage,
       272000},
      {"type of the wrong JSON type", {base, R"({"payload":{"type":["token_count"],"info":null}})"}, base_usage,
       272000},
      {"fraction skips the line", {base, tc(R"({"last_token_usage":{"input_tokens":1.5}})")}, base_usage, 272000},
      {"info of the wrong type skips the line", {base, tc("5")}, base_usage, 272000},
      {"window kept from an earlier event", {base, tc(R"({"last_token_usage":{"input_tokens":3}})")},
       {3, 0, 0, 0}, 272000},
      {"window not positive is no window", {base, tc(R"({"model_context_window":0})")}, {}, 272000},
      {"window of the wrong type is no window, usage still read",
       {base, tc(R"({"last_token_usage":{"input_tokens":3},"model_context_window":"big"})")}, {3, 0, 0, 0},
       272000},
      {"half-written event skipped", {base, R"({"payload":{"type":"token_count","info":nu)"}, base_usage,
       272000},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(dir.Path("r.jsonl"), Join(c.lines));
    // ReadTranscript rather than CodexUsage, because CodexUsage does not return the window.
    Result<TranscriptReading> got = ReadTranscript(TranscriptFormat::kCodex, dir.Path("r.jsonl"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->usage, c.want);
    EXPECT_EQ(got->window, c.window);
    EXPECT_EQ(ParseAll(TranscriptFormat::kCodex, Join(c.lines)), *got);
  }
}

// A message record is judged as a whole: where the line readers skip a bad line and go on, a
// malformed or wrongly typed record here is an error.
TEST(OpenCodeUsageTest, RecordRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Usage> want;  // nullopt: an error
  };
  // The first case uses 1, 2, 3, 4 in the record's order, which becomes {1, 3, 4, 2} in the order
  // of Usage. Missing or null parts are zero, not errors.
  const std::vector<Case> cases = {
      {"all four", R"({"tokens":{"input":1,"output":2,"cache":{"read":3,"write":4}}})", Usage{1, 3, 4, 2}},
      {"text after the first value is not read", R"({"tokens":{"input":1}} {not json)", Usage{1, 0, 0, 0}},
      {"no tokens", R"({"id":"m"})", Usage{}},
      {"cache null", R"({"tokens":{"input":1,"cache":null}})", Usage{1, 0, 0, 0}},
      {"empty file", "", std::nullopt},
      {"malformed", R"({"tokens":{"input":)", std::nullopt},
      {"fraction", R"({"tokens":{"input":1.0}})", std::nullopt},
      {"cache of the wrong type", R"({"tokens":{"cache":"x"}})", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(dir.Path("m.json"), c.text);
    Result<Usage> got = OpenCodeUsage(dir.Path("m.json"));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // Pins the message, which names the path of keys down to the bad value, so that the user of a
  // broken record can find it.
  WriteTestFile(dir.Path("m.json"), R"({"tokens":{"cache":{"read":"3"}}})");
  EXPECT_EQ(OpenCodeUsage(dir.Path("m.json")).error().Text(),
            R"(json: "tokens": "cache": "read": want integer, got string)");
}

// All three readers pass on the same open error, with the path in it.
TEST(ReadersTest, MissingFileGivesThePlatformError) {
  TempDir dir;
  const std::string path = dir.Path("none.jsonl");
  for (UsageReaderFn reader : {&ClaudeUsage, &CodexUsage, &OpenCodeUsage}) {
    Result<Usage> got = reader(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "open " + path + ": No such file or directory");
  }
  EXPECT_EQ(UsageReaderFor("claude"), &ClaudeUsage);
  EXPECT_EQ(UsageReaderFor("codex"), &CodexUsage);
  EXPECT_EQ(UsageReaderFor("opencode"), &OpenCodeUsage);
  // Names are matched exactly, capital letters included, and an unknown one gives nullptr, which a
  // caller has to check before calling.
  EXPECT_EQ(UsageReaderFor("Claude"), nullptr);
}

// Brings results of different types down to one Error, so that the readers below fit in one table.
// A success becomes a default Error, whose text does not match the expected refusal, so the
// comparison fails.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Every reader of a harness's files, given what may stand in a transcript's
// place: each refuses at once, the link also when it leads to a transcript.
TEST(ReadersTest, RefuseWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  // A genuine transcript as the link's target: a reader that followed the link would succeed, so
  // the refusal can come only from the link itself.
  WriteTestFile(dir.Path("real.jsonl"), ReadTestFile(kCodexRollout));
  ASSERT_EQ(::symlink(dir.Path("real.jsonl").c_str(), dir.Path("link.jsonl").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none does.
  velmora::testing::WriterlessFifo fifo(dir.Path("fifo.jsonl"));
  UsageCache cache;
  // The cache is captured by reference, because the check at the end looks at what this very
  // object kept.
  const std::pair<const char*, std::function<Error(const std::string&)>> readers[] = {
      {"ClaudeUsage", [](const std::string& p) { return ErrorOf(ClaudeUsage(p)); }},
      {"CodexUsage", [](const std::string& p) { return ErrorOf(CodexUsage(p)); }},
      {"OpenCodeUsage", [](const std::string& p) { return ErrorOf(OpenCodeUsage(p)); }},
      {"UsageCache", [&](const std::string& p) { return ErrorOf(cache.Read(TranscriptFormat::kCodex, p)); }},
      {"ClaudeActivity", [](const std::string& p) { return ErrorOf(ClaudeActivity(p)); }},
      {"CodexActivity", [](const std::string& p) { return ErrorOf(CodexActivity(p)); }},
  };
  const std::pair<std::string, std::string> files[] = {{dir.Path("link.jsonl"), "symbolic link"},
                                                       {dir.Path("fifo.jsonl"), "fifo"}};
  for (const auto& [name, read] : readers) {
    for (const auto& [path, kind] : files) {
      SCOPED_TRACE(std::string(name) + " " + kind);
      // The exact text also proves that the path was refused for its kind, not for failing to
      // parse.
      EXPECT_EQ(read(path).Text(), "read " + path + ": not a regular file (" + kind + ")");
    }
  }
  EXPECT_FALSE(fifo.blocked()) << "a reader waited for a writer";
  // A refused path must leave no entry behind in the cache.
  EXPECT_EQ(cache.size(), 0u);
}

// Gives each test an empty HOME, so that the lookup sees only the project directories the test
// creates.
class ClaudeSessionFileTest : public ::testing::Test {
 protected:
  std::string Projects(const std::string& key) { return home_.Path(".claude/projects/" + key); }
  // Writes a transcript with the given modification time (seconds after a fixed instant).
  void Transcript(const std::string& path, int age) {
    // Written first and dated afterwards, since writing sets the modification time anew.
    WriteTestFile(path, kU1 + "\n");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::seconds(1'800'000'000 + age)));
  }
  // Declared before env_, which takes its path; it is also destroyed after env_, so HOME is
  // restored before the directory goes away.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path()};
};

// "/srv/work/T1" becomes the key "-srv-work-T1". The files are created out of name order, so the
// tie between b and c cannot be settled by creation order.
TEST_F(ClaudeSessionFileTest, NewestTranscriptOfTheProject) {
  const std::string dir = Projects("-srv-work-T1");
  Transcript(dir + "/b.jsonl", 10);
  Transcript(dir + "/a.jsonl", 5);
  Transcript(dir + "/c.jsonl", 10);
  WriteTestFile(dir + "/z.txt", "newer but not a transcript");
  Result<std::string> got = ClaudeSessionFile("/srv/work/T1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, dir + "/b.jsonl");  // b and c tie: first in name order

  // A transcript that cannot be examined is passed over, and so is what is
  // newer but no regular file: a link, even to a transcript, or a FIFO.
  std::filesystem::create_symlink(dir + "/gone", dir + "/d.jsonl");
  Transcript(home_.Path("outside.jsonl"), 20);
  std::filesystem::create_symlink(home_.Path("outside.jsonl"), dir + "/e.jsonl");
  velmora::testing::WriterlessFifo fifo(dir + "/f.jsonl");
  // The trailing slash must be cleaned away before the key is made, or the key would end in an
  // extra "-".
  EXPECT_EQ(*ClaudeSessionFile("/srv/work/T1/"), dir + "/b.jsonl");
}

// The two messages tell apart a directory without any transcript, here one that does not exist,
// and one whose matches are all something other than regular files.
TEST_F(ClaudeSessionFileTest, Failures) {
  EXPECT_EQ(ClaudeSessionFile("/srv/work/T1").error().Text(),
            "claude: no session transcripts found in " + Projects("-srv-work-T1"));
  const std::string dir = Projects("-srv-work-T2");
  std::filesystem::create_directories(dir);
  // A dangling link has the right name, so it is listed, but it is no regular file.
  std::filesystem::create_symlink(dir + "/gone", dir + "/x.jsonl");
  EXPECT_EQ(ClaudeSessionFile("/srv/work/T2").error().Text(),
            "claude: no session transcript in " + dir + " is a regular file");
}

TEST_F(ClaudeSessionFileTest, KeyTheHarnessUses) {
  // The harness replaces every character but ASCII letters and digits.
  const std::string real = Projects("-home-ci--velmora-wt-1");
  Transcript(real + "/s.jsonl", 1);
  // "/." turns into "--" and "_" into "-" in the harness's key. Only that directory exists at this
  // point, so this is the second lookup succeeding.
  EXPECT_EQ(*ClaudeSessionFile("/home/ci/.velmora/wt_1"), real + "/s.jsonl");
  EXPECT_EQ(ClaudeSessionFile("/home/ci/.velmora/wt_2").error().Text(),
            "claude: no session transcripts found in " + Projects("-home-ci-.velmora-wt_2"))
      << "the directory the lookup starts with is named";
  // The "/"-only key is looked at first.
  const std::string part = Projects("-home-ci-.velmora-wt_1");
  // Older than the transcript in the other directory, yet it wins: modification times are compared
  // within one directory, and the second is tried only when the first holds no transcript.
  Transcript(part + "/p.jsonl", 0);
  EXPECT_EQ(*ClaudeSessionFile("/home/ci/.velmora/wt_1"), part + "/p.jsonl");
}

TEST_F(ClaudeSessionFileTest, RelativeWorktreeAndLiteralPatternCharacters) {
  const std::string cwd = std::filesystem::current_path().string();
  // The expected key is worked out from the current directory, because a relative worktree is made
  // absolute before it is cleaned.
  std::string key = CleanPath(cwd + "/wt/T9");
  std::replace(key.begin(), key.end(), '/', '-');
  Transcript(Projects(key) + "/s.jsonl", 0);
  EXPECT_EQ(*ClaudeSessionFile("./wt/../wt/T9"), Projects(key) + "/s.jsonl");

  // "*" in a worktree path must not reach another project's transcripts.
  Transcript(Projects("-srv-wx-T1") + "/other.jsonl", 0);
  // Taken as a pattern, "-srv-w*-T1" would match "-srv-wx-T1", the directory of another project,
  // so an error is the right answer here.
  EXPECT_EQ(ClaudeSessionFile("/srv/w*/T1").error().Text(),
            "claude: no session transcripts found in " + Projects("-srv-w*-T1"));
  Transcript(Projects("-srv-w*-T1") + "/own.jsonl", 0);
  EXPECT_EQ(*ClaudeSessionFile("/srv/w*/T1"), Projects("-srv-w*-T1") + "/own.jsonl");
}

// Answers sqlite3 queries from a table of database path to output; other
// databases fail.
class FakeSqlite : public Runner {
 public:
  // From database path to what sqlite3 would print for it; a path that is absent stands for a
  // failing query.
  std::map<std::string, std::string> rows;
  // Mutable because Run is const in the Runner interface, yet has to record its calls.
  mutable std::vector<std::vector<std::string>> calls;
  // One entry per call, in the same order as calls.
  mutable std::vector<std::optional<Deadline>> deadlines;
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd, ProcessResult*) const override {
    calls.push_back(cmd.argv);
    deadlines.push_back(ctx.GetDeadline());
    // Mixed-in error output could be taken for rows, so a command that asks for it is failed
    // instead of answered.
    if (cmd.combined_output) return Fail("wanted standard output only");
    // Relies on the argument order: the database path is next to last and the query last.
    auto it = rows.find(cmd.argv.at(cmd.argv.size() - 2));
    if (it == rows.end()) return Fail("exit status 1");
    return ProcessResult{it->second, 0, 0};
  }
};

// One row of the threads listing as sqlite3 prints it; cwd nullopt: NULL.
std::string Row(const std::string& rollout, std::optional<std::string> cwd) {
  // Going through the encoder escapes quotes and line feeds in a path, which keeps a row on one
  // line.
  json::Object o;
  o["rollout_path"] = rollout;
  if (cwd) {
    o["cwd"] = *cwd;
  } else {
    o["cwd"] = nullptr;
  }
  return json::Encode(o) + "\n";
}

// Both HOME and CODEX_HOME point at temporary directories, so no test reaches the real Codex files
// of the user running it.
class CodexRolloutTest : public ::testing::Test {
 protected:
  // A copy of the fixture rollout whose recorded working directory is cwd.
  std::string Rollout(const std::string& rel, const std::string& cwd) {
    std::string path = codex_.Path(rel);
    std::string text = ReadTestFile(kCodexRollout);
    // 12 is the length of "/srv/work/T2". Moving on by the length of the new text skips what was
    // just inserted; without that, a cwd that itself contains "/srv/work/T2" would be found again
    // forever. The cwd goes in unescaped, so it must need no JSON escaping.
    for (size_t at = 0; (at = text.find("/srv/work/T2", at)) != std::string::npos; at += cwd.size()) {
      text.replace(at, 12, cwd);
    }
    WriteTestFile(path, text);
    return path;
  }
  Result<std::string> Active(const std::string& worktree, const Runner& runner) {
    // The empty home makes the search use CODEX_HOME, and without a RolloutHeads nothing is
    // remembered between calls.
    return CodexActiveRollout(Context::Background(), "", worktree, runner);
  }
  TempDir codex_;
  TempDir home_;
  // Declared after the directories they name, so the variables are restored before the directories
  // are removed.
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv codex_env_{"CODEX_HOME", codex_.path()};
  FakeSqlite sqlite_;
};

TEST_F(CodexRolloutTest, NewestDatabaseRowOfTheWorktree) {
  const std::string a = Rollout("r/a.jsonl", "/srv/work/T1");
  const std::string b = Rollout("r/b.jsonl", "/srv/work/T2");
  const std::string d = Rollout("r/d.jsonl", "/srv/work/T2");
  const std::string e = Rollout("r/e.jsonl", "/srv/work/T3");
  // Empty files are enough: the search needs them only to find the names, and FakeSqlite supplies
  // the rows.
  for (const char* db : {"state_4.sqlite", "state_5.sqlite", "state_6.sqlite"}) WriteTestFile(codex_.Path(db), "");
  // Rows newest first; the output of state_4 is cut inside a row.
  sqlite_.rows[codex_.Path("state_4.sqlite")] =
      Row(e, std::nullopt) + Row(b, "/srv/work/T2") + Row(a, "/srv/work/T1") + "{\"rollout_path\":\"/r/cu";
  sqlite_.rows[codex_.Path("state_5.sqlite")] =
      Row(a, "/srv/work/T9") + Row(d, "/srv/work/T2/") + Row(codex_.Path("r/deleted.jsonl"), "/srv/work/T1") +
      Row(b, "/srv/work/T2");
  // state_6 fails its query and is skipped.
  Rollout("sessions/2026/12/09/rollout-newer.jsonl", "/srv/work/T1");

  struct Case {
    const char* worktree;
    std::string want;
  };
  // The databases are asked in the order state_6, state_5, state_4. T1's row in state_5 names a
  // deleted file, so the answer comes from state_4, still ahead of the newer session file. T2 is
  // settled in state_5, where d stands before b. T3 has a match only in the row without a cwd,
  // which the first line of e decides.
  const Case kCases[] = {
      {"/srv/work/T1", a},        // the newest database's row is gone from disk
      {"/srv/work/T2", d},        // the newest row, its cwd cleaned
      {"/srv/work/./T2/", d},     // the worktree cleaned too
      {"/srv/work/T3", e},        // no cwd in the row: the rollout's own
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.worktree);
    Result<std::string> got = Active(c.worktree, sqlite_);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Guards the index on the next line.
  ASSERT_FALSE(sqlite_.calls.empty());
  // Fixes the whole command line. "-init /dev/null" keeps the user's ~/.sqliterc from changing the
  // output, and json_object keeps each row on a line whatever its path holds.
  EXPECT_EQ(sqlite_.calls[0],
            (std::vector<std::string>{"sqlite3", "-init", "/dev/null", "-list", "-noheader",
                                      codex_.Path("state_6.sqlite"),
                                      "select json_object('rollout_path', rollout_path, 'cwd', cwd) from threads "
                                      "where rollout_path is not null order by created_at desc;"}));
  for (const auto& deadline : sqlite_.deadlines) {
    // The background context has no deadline of its own, so one that is present was set by the
    // search for its query.
    ASSERT_TRUE(deadline);
    // Time has passed since the call, so only the upper bound can be checked.
    EXPECT_LE(*deadline - Clock::now(), kSqliteTimeout);
  }
}

TEST_F(CodexRolloutTest, SessionFilesWhenNoDatabaseRowNamesTheWorktree) {
  WriteTestFile(codex_.Path("state_5.sqlite"), "");
  // The database answers, but only for T9, so the search has to go on to the session files.
  sqlite_.rows[codex_.Path("state_5.sqlite")] = Row(Rollout("r/x.jsonl", "/srv/work/T9"), "/srv/work/T9");
  const std::string t1_old = Rollout("sessions/2026/12/01/rollout-a.jsonl", "/srv/work/T1");
  const std::string t1 = Rollout("sessions/2026/12/02/rollout-b.jsonl", "/srv/work/T1");
  // Another agent's, newer: it must not be taken for T1's.
  const std::string t2 = Rollout("sessions/2026/12/03/rollout-c.jsonl", "/srv/work/T2");
  // Newer still, but their first lines do not say T1: a later line does
  // not count, nor does a first line past the bound or one half-written.
  const std::string meta_later = "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/srv/work/T1\"}}\n";
  WriteTestFile(codex_.Path("sessions/2026/12/04/rollout-d.jsonl"), "{\"type\":\"turn_context\"}\n" + meta_later);
  WriteTestFile(codex_.Path("sessions/2026/12/04/rollout-e.jsonl"),
                "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/srv/work/T1\",\"pad\":\"" +
                    std::string(kMaxSessionMetaLine, 'x') + "\"}}\n");
  // 50 bytes end inside the cwd string, after "/srv/work", so neither the JSON nor the path is
  // complete.
  WriteTestFile(codex_.Path("sessions/2026/12/04/rollout-f.jsonl"), meta_later.substr(0, 50));
  // The right first line under a name that does not start with "rollout-".
  WriteTestFile(codex_.Path("sessions/2026/12/04/other.jsonl"), meta_later);
  // The right name one directory too high: the search expects exactly three levels below sessions.
  WriteTestFile(codex_.Path("sessions/2026/12/rollout-shallow.jsonl"), meta_later);

  EXPECT_EQ(*Active("/srv/work/T1", sqlite_), t1);
  EXPECT_EQ(*Active("/srv/work/T2", sqlite_), t2);
  std::filesystem::remove(t1);
  // With the newest match gone, the next older one of the same worktree is taken, not the newer
  // rollout of T2.
  EXPECT_EQ(*Active("/srv/work/T1", sqlite_), t1_old);

  // sqlite3 missing altogether.
  ScopedEnv path_env("PATH", codex_.Path("nothing-here"));
  // No sqlite3 can be started with this PATH. A database whose query cannot run is skipped like
  // one whose query fails, and the session files still give the answer.
  EXPECT_EQ(*Active("/srv/work/T2", DefaultRunner()), t2);
}

// Newer than the worktree's rollout, a database row and session files that
// are no regular files: a link to another rollout of the worktree, and a
// FIFO that no harness writes to. Neither is taken, nor waited on.
TEST_F(CodexRolloutTest, OnlyRegularFilesAreRollouts) {
  const std::string t1 = Rollout("sessions/2026/12/01/rollout-a.jsonl", "/srv/work/T1");
  // Records T1 itself, so a search that followed the link would accept it.
  const std::string outside = Rollout("elsewhere/rollout.jsonl", "/srv/work/T1");
  const std::string link = codex_.Path("sessions/2026/12/02/rollout-b.jsonl");
  std::filesystem::create_directories(DirName(link));
  std::filesystem::create_symlink(outside, link);
  std::filesystem::create_directories(codex_.Path("sessions/2026/12/03"));
  velmora::testing::WriterlessFifo fifo(codex_.Path("sessions/2026/12/03/rollout-c.jsonl"));
  WriteTestFile(codex_.Path("state_5.sqlite"), "");
  // The link's row names the right worktree, so only the file's kind can rule it out. The FIFO's
  // row has no cwd, which pushes the search to read its first line, the point where it could hang.
  sqlite_.rows[codex_.Path("state_5.sqlite")] = Row(link, "/srv/work/T1") + Row(fifo.path(), std::nullopt);

  Result<std::string> got = Active("/srv/work/T1", sqlite_);
  ASSERT_TRUE(got) << got.error().Text();
  // The oldest candidate wins because both newer ones, met as rows and again as session files, are
  // passed over.
  EXPECT_EQ(*got, t1);
  EXPECT_FALSE(fifo.blocked()) << "waited on a FIFO";
}

TEST_F(CodexRolloutTest, WorktreeNamedRelativelyOrThroughALink) {
  TempDir root;
  const std::string real = root.Path("real/T5");
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(root.Path("real"), root.Path("link"));
  // The harness records the directory with links resolved.
  const std::string rollout =
      Rollout("sessions/2026/12/01/rollout-a.jsonl", std::filesystem::canonical(real).string());
  // Matches only once the links are resolved, as "link/T5" differs from the recorded "real/T5" in
  // plain text.
  EXPECT_EQ(*Active(root.Path("link/T5"), sqlite_), rollout);
  EXPECT_EQ(*Active(real, sqlite_), rollout);

  const std::string cwd = std::filesystem::current_path().string();
  const std::string relative = Rollout("sessions/2026/12/02/rollout-b.jsonl", CleanPath(cwd + "/wt/T9"));
  // The directory wt/T9 need not exist; making the path absolute and cleaning it is enough to
  // match the recorded one.
  EXPECT_EQ(*Active("./wt/../wt/T9", sqlite_), relative);
}

// Covers the error text and the order in which the home directory is chosen: argument, CODEX_HOME,
// then HOME/.codex.
TEST_F(CodexRolloutTest, NoRolloutForTheWorktreeAndWhichHome) {
  TempDir arg;
  Rollout("sessions/2026/12/01/rollout-a.jsonl", "/srv/work/T2");
  // This rollout belongs to T1, but it lies under HOME, so the first cases must not find it while
  // CODEX_HOME is set.
  WriteTestFile(home_.Path(".codex/sessions/2026/12/01/rollout-h.jsonl"),
                "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/srv/work/T1\"}}\n");
  struct Case {
    const char* name;
    std::string home;
    std::string worktree;
    std::string want_error;
  };
  // The message repeats the worktree uncleaned, so the caller recognises what it passed. In the
  // last case T2 does have a rollout under CODEX_HOME, and the error shows that a given home is
  // not supplemented by it.
  const Case kCases[] = {
      {"another agent's rollout only", "", "/srv/work/T1", "codex: no rollout for worktree /srv/work/T1"},
      {"worktree named as given", "", "/srv/work//T1/", "codex: no rollout for worktree /srv/work//T1/"},
      {"no worktree", "", "", "codex: no rollout for worktree "},
      {"home given: nothing there", arg.path(), "/srv/work/T2", "codex: no rollout for worktree /srv/work/T2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = CodexActiveRollout(Context::Background(), c.home, c.worktree, sqlite_);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want_error);
  }
  // CODEX_HOME unset: HOME/.codex.
  ScopedEnv unset("CODEX_HOME", std::nullopt);
  EXPECT_EQ(*Active("/srv/work/T1", sqlite_), home_.Path(".codex/sessions/2026/12/01/rollout-h.jsonl"));
}

// Counts first-line reads to show what RolloutHeads saves, and changes one property of a file at a
// time to show what makes it read again.
TEST_F(CodexRolloutTest, LaterSearchesReadOnlyRolloutsNewOrChanged) {
  const std::string a = Rollout("sessions/2026/12/01/rollout-a.jsonl", "/srv/work/T2");
  const std::string b = Rollout("sessions/2026/12/02/rollout-b.jsonl", "/srv/work/T3");
  const std::string torn = codex_.Path("sessions/2026/12/03/rollout-c.jsonl");
  const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/srv/work/T1\"}}\n";
  // The first 30 bytes end before the cwd, like a harness caught while writing its first line.
  WriteTestFile(torn, meta.substr(0, 30));
  // A database row without a cwd is judged by its rollout's first line too.
  WriteTestFile(codex_.Path("state_5.sqlite"), "");
  const std::string row = Rollout("r/row.jsonl", "/srv/work/T4");
  sqlite_.rows[codex_.Path("state_5.sqlite")] = Row(row, std::nullopt);

  RolloutHeads heads;
  // Captures heads by reference, so all searches share one memory.
  auto search = [&] { return CodexActiveRollout(Context::Background(), "", "/srv/work/T1", sqlite_, &heads); };
  ASSERT_FALSE(search());
  // Nothing names T1, so every rollout is looked at: the row's file and the three session files.
  EXPECT_EQ(heads.reads(), 4u);
  // The half-written one is remembered too, with no directory; only a change to the file brings
  // another read.
  EXPECT_EQ(heads.size(), 4u);

  const auto mtime = std::filesystem::last_write_time(a);
  struct Case {
    const char* name;
    std::function<void()> change;
    uint64_t reads;      // first lines read by the next search
    std::string found;   // "": none
  };
  // The cases run in order on the same files, each starting from what the search before it
  // remembered. Appending with the time put back changes the size, touching changes the time, and
  // replacing through a rename changes the inode alone, as both files exist at once before it.
  // Finishing the first line of the newest session file needs one read, and the search stops there
  // with a match.
  const Case kCases[] = {
      {"nothing changed", [] {}, 0, ""},
      {"a line appended, its time put back",
       [&] {
         const auto t = std::filesystem::last_write_time(b);
         WriteTestFile(b, ReadTestFile(b) + "{}\n");
         std::filesystem::last_write_time(b, t);
       },
       1, ""},
      {"touched", [&] { std::filesystem::last_write_time(a, mtime + std::chrono::seconds(1)); }, 1, ""},
      {"replaced, same size and time",
       [&] {
         WriteTestFile(a + ".new", ReadTestFile(a));
         std::filesystem::last_write_time(a + ".new", std::filesystem::last_write_time(a));
         std::filesystem::rename(a + ".new", a);
       },
       1, ""},
      {"the row's rollout changed", [&] { WriteTestFile(row, ReadTestFile(row) + "{}\n"); }, 1, ""},
      {"first line finished, naming the worktree", [&] { WriteTestFile(torn, meta); }, 1, torn},
      {"found again", [] {}, 0, torn},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.change();
    // reads() counts from the construction of heads, so the reads of one search are a difference.
    const uint64_t before = heads.reads();
    Result<std::string> got = search();
    EXPECT_EQ(heads.reads() - before, c.reads);
    EXPECT_EQ(got ? *got : "", c.found);
  }

  // A memory too small for every rollout forgets, never answers wrong.
  RolloutHeads small(2);
  for (int pass = 0; pass < 3; ++pass) {
    // Repeated passes also meet entries left over from the pass before, which must not change the
    // answer.
    EXPECT_EQ(*CodexActiveRollout(Context::Background(), "", "/srv/work/T2", sqlite_, &small), a);
    EXPECT_LE(small.size(), 2u);
  }
}

TEST_F(CodexRolloutTest, RealStateDatabase) {
  // Skipping leaves the test at once, so nothing below runs without the program.
  if (!LookPath("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  // Paths with a blank and a line feed, a worktree with a blank, rows
  // inserted out of their creation order, no cwd in one row, and a
  // ~/.sqliterc that would change the output mode.
  const std::string worktree = "/srv/work/T 1";
  const std::string older = Rollout("with blank/rollout\nolder.jsonl", worktree);
  const std::string newer = Rollout("with blank/rollout newer.jsonl", worktree);
  const std::string other = Rollout("r/other.jsonl", "/srv/work/T2");
  const std::string no_cwd = Rollout("r/no-cwd.jsonl", "/srv/work/T3");
  WriteTestFile(home_.Path(".sqliterc"), ".mode line\n.headers on\n");
  // Quotes a value for SQL by doubling each single quote: it's becomes 'it''s'.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  // This script has to create the threads table, because the inserts are appended to it and run in
  // the same session.
  std::string sql = ReadTestFile(kTranscripts + "/codex/state.sql");
  // Only the id, path, creation time and cwd vary; updated_at is the same in every row, so it
  // cannot be what orders them.
  auto insert = [&](const char* id, const std::string& path, int created, const std::string& cwd) {
    sql += "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
           "sandbox_policy, approval_mode) VALUES ('" + std::string(id) + "', " + quoted(path) + ", " +
           std::to_string(created) + ", 1, 'cli', 'openai', " + quoted(cwd) + ", 't', 'p', 'm');\n";
  };
  insert("1", newer, 20, worktree);
  insert("2", older, 10, worktree);
  insert("3", other, 30, "/srv/work/T2");
  // An empty cwd, not NULL, and the search must still turn to the rollout's first line for T3.
  insert("4", no_cwd, 5, "");
  Command create;
  create.argv = {"sqlite3", codex_.Path("state_5.sqlite")};
  // The script goes in on standard input, so the line feed inside one of the paths needs no shell
  // or argument quoting.
  create.stdin_data = sql;
  Result<ProcessResult> made = DefaultRunner().Run(Context::Background(), create);
  ASSERT_TRUE(made) << made.error().Text();

  // Of the worktree's rows, created_at 20 comes before 10. The row with 30 is the newest of all
  // but belongs to T2.
  EXPECT_EQ(*Active(worktree, DefaultRunner()), newer);
  EXPECT_EQ(*Active("/srv/work/T2", DefaultRunner()), other);
  EXPECT_EQ(*Active("/srv/work/T3", DefaultRunner()), no_cwd);
  std::filesystem::remove(newer);
  // The row of the deleted rollout is still in the database, so the search must check the file and
  // go on to the next match, whose path holds a blank and a line feed.
  EXPECT_EQ(*Active(worktree, DefaultRunner()), older);
}

}  // namespace
}  // namespace velmora::harness
