// Token usage as the harnesses record it in their transcripts, and the
// readers that take it from there. Claude and Codex write JSON lines (usage
// on assistant lines, resp. "token_count" events); OpenCode writes one JSON
// record per message. The readers only read; the files belong to the running
// harnesses, which may be appending while a reader looks, so a half-written
// last line is read like any other line (it usually fails to parse and is
// skipped). Every function here is synchronous and keeps no state between
// calls; UsageScanner keeps parser buffers and RolloutHeads what it has read
// of rollouts, and neither is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace velmora::harness {

// Token counts of one model call.
struct Usage {
  int64_t Input = 0;       // prompt tokens not read from the prompt cache
  int64_t CacheRead = 0;   // prompt tokens read from the prompt cache
  int64_t CacheWrite = 0;  // prompt tokens written to the prompt cache
  int64_t Output = 0;      // tokens the model produced
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Tokens the prompt occupied in the context window: Input + CacheRead +
// CacheWrite. Output is not counted.
int64_t Numerator(const Usage& u);

// Numerator(u) / window clamped to [0, 1]; 0 when window <= 0.
double Fraction(const Usage& u, int64_t window);

// Lines up to this many bytes (line feed included) are parsed; longer ones
// are skipped without being held in memory.
inline constexpr size_t kMaxTranscriptLine = size_t(64) << 20;

// Bytes asked of the file by each read.
inline constexpr size_t kReadChunk = size_t(1) << 20;

// What one pass over a transcript yields.
struct TranscriptReading {
  Usage usage;
  // Codex only: model_context_window of the last "token_count" event that
  // names a positive one; 0 when none does.
  int64_t window = 0;
  friend bool operator==(const TranscriptReading&, const TranscriptReading&) = default;
};

enum class TranscriptFormat { kClaude, kCodex };

// Whether a line may hold the key or string `word` in any JSON spelling:
// word occurs in it as it is, or it holds a \u escape of an ASCII letter or
// "_" ("\u0069nput_tokens") whose backslash is not itself escaped (not
// "\\u0069"). UsageScanner parses only the lines for which this is true.
// Cost: one pass over the line, vectorised.
bool MayHold(std::string_view line, std::string_view word);

// Folds transcript lines, in file order, into a reading. The full readers
// and the incremental reader (usage_cache.h) share it, so both give the same
// answer for the same lines.
//
// Claude: a line counts when it parses, its top-level isSidechain is not
// true (a sub-agent's line) and message.usage.input_tokens > 0; its four
// counts then replace the usage.
// Codex: every line whose payload.type is "token_count" replaces the usage
// with its payload.info.last_token_usage (zero when absent or null). The
// harness writes input_tokens (cache reads included), cached_input_tokens,
// cache_write_input_tokens and output_tokens; Input is input_tokens minus
// cached_input_tokens, not below 0. A usage object with none of those keys
// but the older short keys input / cached_input is read from them.
// Both: the values read are JSON integers in the signed 64-bit range; a
// number with a fraction or exponent, or a value of the wrong JSON type,
// makes the line not count. Keys not listed are ignored whatever they hold.
class UsageScanner {
 public:
  // Lines that cannot hold the key that selects them ("input_tokens",
  // "token_count"), in any spelling, are passed over unparsed. kParseAll
  // parses every line: the reference that check is tested against.
  enum class Lines { kSkipUnrelated, kParseAll };
  explicit UsageScanner(TranscriptFormat format, Lines lines = Lines::kSkipUnrelated);
  ~UsageScanner();
  UsageScanner(const UsageScanner&) = delete;
  UsageScanner& operator=(const UsageScanner&) = delete;

  // Applies one line, without its line end.
  void Add(std::string_view line);

  // Where AddFile stopped: the file offset just after the last "\n" read
  // (from when no "\n" was read), and the reading after the lines before it,
  // which leaves out a last line that has no "\n" yet.
  struct FileEnd {
    uint64_t offset = 0;
    TranscriptReading complete;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
  };

  // Applies the lines of the open file fd from offset `from` to its end, as
  // Add applies them one by one: lines end at "\n", a "\r" before it is
  // dropped, the last line needs no "\n"; lines over kMaxTranscriptLine are
  // skipped. The bytes are sifted in blocks of `chunk` for what the key
  // needs, and only the lines with a hit are assembled and parsed: most of
  // a transcript is never copied out of the read buffer. kParseAll reads
  // line by line instead. Fails with the platform's read error.
  // Cost: the reads; parsing the lines that may hold the key.
  [[nodiscard]] Result<FileEnd> AddFile(int fd, const std::string& path, uint64_t from, size_t chunk = kReadChunk);

  const TranscriptReading& reading() const { return reading_; }
  void set_reading(const TranscriptReading& r) { reading_ = r; }

 private:
  struct Parser;
  // Add without the MayHold check.
  void Parse(std::string_view line);
  Result<FileEnd> AddEveryLine(int fd, const std::string& path, uint64_t from, size_t chunk);
  TranscriptFormat format_;
  Lines lines_;
  TranscriptReading reading_;
  std::unique_ptr<Parser> parser_;
};

// Reads the transcript at path from its start: lines end at "\n", a "\r"
// before it is dropped, the last line needs no "\n"; lines over
// kMaxTranscriptLine are skipped. Fails with the platform's error when the
// file cannot be opened or read ("open /x: No such file or directory").
// chunk is the size of each read (small in tests, to cut lines anywhere).
[[nodiscard]] Result<TranscriptReading> ReadTranscript(TranscriptFormat format, const std::string& path,
                                                       size_t chunk = kReadChunk);

// The usage of the last Claude line that counts; zero when none does.
[[nodiscard]] Result<Usage> ClaudeUsage(const std::string& path);
// The usage of the last Codex "token_count" event; zero when there is none.
[[nodiscard]] Result<Usage> CodexUsage(const std::string& path);
// The usage in the "tokens" object of the first JSON value of an OpenCode
// message record: input, output, cache.read, cache.write. An empty file,
// malformed JSON or a value of the wrong type is an error.
[[nodiscard]] Result<Usage> OpenCodeUsage(const std::string& path);

// Reads the usage of the transcript at a path: ClaudeUsage, CodexUsage,
// OpenCodeUsage, or a UsageCache reader (usage_cache.h).
using UsageReader = std::function<Result<Usage>(const std::string& path)>;

// The usage reader for a harness name ("claude", "codex", "opencode"), or
// nullptr for any other name.
using UsageReaderFn = Result<Usage> (*)(const std::string& path);
UsageReaderFn UsageReaderFor(std::string_view harness);

// The Claude transcript of the agent working in worktree: the "*.jsonl" file
// with the latest modification time (ties: first in name order) in
// $HOME/.claude/projects/<key>. The key is the absolute, cleaned worktree
// path with "/" replaced by "-"; when that directory holds no transcript,
// the key the harness itself uses (every character other than an ASCII
// letter or digit replaced by "-") is tried. Only regular files count (a
// link, even to a transcript, does not). Fails with "claude: no session
// transcripts found in <dir>" or "claude: no session transcript in <dir> is
// a regular file". Cost: directory listings and lstats.
[[nodiscard]] Result<std::string> ClaudeSessionFile(const std::string& worktree);

// How long one sqlite3 query of the Codex state database may take, so that a
// locked or stuck database cannot hold up the worker's loop.
inline constexpr std::chrono::seconds kSqliteTimeout{30};

// Bytes of sqlite3 output kept per database; rows past it, the oldest, are
// not looked at.
inline constexpr size_t kMaxSqliteOutput = size_t(16) << 20;

// Longest first line of a rollout that is read for its working directory
// (the session_meta record, which carries the harness's instructions).
inline constexpr size_t kMaxSessionMetaLine = size_t(1) << 20;

// What the Codex rollout search has read of rollouts: the working directory
// each one's first line names, with the file as it was when read (device,
// inode, size, modification time). The search takes a rollout unchanged
// since from here instead of reading it, so that while a session's rollout
// does not exist yet each pass costs a listing and a stat per rollout, not
// a read of each. A file that could not be opened is not remembered. At
// most `capacity` rollouts are remembered: when it is full, those not
// looked at in the last `capacity` lookups are forgotten, and when none is,
// a new rollout is read without being remembered. The worker keeps one in
// its TranscriptMemory. Not thread-safe.
class RolloutHeads {
 public:
  static constexpr size_t kDefaultCapacity = 32768;
  explicit RolloutHeads(size_t capacity = kDefaultCapacity);
  ~RolloutHeads();
  RolloutHeads(RolloutHeads&&) noexcept;
  RolloutHeads& operator=(RolloutHeads&&) noexcept;

  // payload.cwd of the rollout's first line when that line is a
  // "session_meta" record; "" when the file, the line or the record does
  // not tell (unreadable, longer than kMaxSessionMetaLine, half-written).
  // Cost: a stat of a remembered rollout; else an open, a stat and the
  // reads of its first line.
  std::string Cwd(const std::string& path);

  size_t size() const { return heads_.size(); }
  // First lines read so far.
  uint64_t reads() const { return reads_; }

 private:
  struct Head {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_sec = 0;
    int32_t mtime_nsec = 0;
    std::string cwd;
    uint64_t used = 0;  // lookups_ when last looked up
  };
  struct Parser;
  size_t capacity_;
  std::unordered_map<std::string, Head> heads_;
  uint64_t lookups_ = 0;
  uint64_t reads_ = 0;
  std::unique_ptr<Parser> parser_;
};

// The rollout of the Codex agent working in worktree: with several agents
// on one machine, the machine's newest rollout may be another agent's.
// Candidates, newest first: the rows (rollout_path, cwd) of the threads
// table in each $CODEX_HOME/state_*.sqlite (databases in reverse name
// order, rows by created_at, latest first); when no row names the worktree,
// the files sessions/*/*/*/rollout-*.jsonl in reverse path order, whose
// working directory is payload.cwd of their first ("session_meta") line.
// A row without a cwd is judged by its file's first line too. The first
// candidate that exists and whose working directory, cleaned, is the
// worktree made absolute and cleaned, or the worktree with its symbolic
// links resolved, wins. A database whose query fails is skipped. codex_home
// empty: $CODEX_HOME, else $HOME/.codex. Fails with "codex: no rollout for
// worktree <worktree as given>". First lines are read through heads, which
// a caller that searches on every pass keeps between searches; nullptr:
// every first line looked at is read.
// Cost: one sqlite3 run per database (each bounded by kSqliteTimeout), a
// stat per matching row, and the first line of rollouts looked at until
// one matches (a stat for those in heads and unchanged).
[[nodiscard]] Result<std::string> CodexActiveRollout(const Context& ctx, const std::string& codex_home,
                                                     const std::string& worktree,
                                                     const Runner& runner = DefaultRunner(),
                                                     RolloutHeads* heads = nullptr);

}  // namespace velmora::harness
