#include "internal/harness/occupancy.h"

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/simdjson_read.h"
#include "internal/platform/text.h"

namespace velmora::harness {


namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// max(0, a - b) without overflow.
int64_t NonNegativeDifference(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? std::numeric_limits<int64_t>::max() : 0;
  return std::max<int64_t>(diff, 0);
}

// Where a key is spelled without its letters appearing as they are: a \u
// escape of an ASCII letter or "_" ("\u0069") starts at p. Control-character
// escapes such as \u001b do not qualify.
bool EscapedLetterPattern(std::string_view s, size_t p) {
  const char* d = s.data();
  return p + 5 <= s.size() && d[p] == '\\' && d[p + 1] == 'u' && d[p + 2] == '0' && d[p + 3] == '0' &&
         d[p + 4] >= '4' && d[p + 4] <= '7';
}

// EscapedLetterPattern at p, a whole escape inside the line, whose
// backslash is not itself escaped (an even run of backslashes before it).
bool EscapedLetterAt(std::string_view s, size_t p) {
  if (p + 6 > s.size() || !EscapedLetterPattern(s, p)) return false;
  size_t run = 0;
  while (run < p && s[p - 1 - run] == '\\') ++run;
  return run % 2 == 0;
}

bool KeyAt(std::string_view s, size_t p, std::string_view word) {
  return p + word.size() <= s.size() && std::memcmp(s.data() + p, word.data(), word.size()) == 0;
}

// Positions are sifted a block at a time on bytes that every place where a
// key may start has: word's first and fifth byte and its "k", a letter rare
// in transcripts (its last byte when it has none), or "\", "u" and
// 0x34-0x37 at 0, 1 and 4 (so both share the loads at 0 and 4). Line feeds
// pass too, so that a reader of many lines learns where each starts in the
// same pass. Only the positions that pass are checked. Tool output escapes
// a character every dozen bytes or so: the search must not stop at every
// backslash.
struct Sieve {
  uint8_t first, fifth, rare;
  size_t rare_at;
};
constexpr size_t kSieveMinWord = 5;

// The first block start b in [i, stop), in steps of the block's width, with
// positions that pass the sieve, and those as bits in *hits; stop when there
// is none. Reads up to width - 1 + max(rare_at, 4) bytes past a block start.
using SiftFn = size_t (*)(const char* d, size_t i, size_t stop, const Sieve& s, uint64_t* hits);

#if defined(__x86_64__)
[[gnu::target("avx2")]] size_t SiftAvx2(const char* d, size_t i, size_t stop, const Sieve& s, uint64_t* hits) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(s.first));
  const __m256i fifth = _mm256_set1_epi8(static_cast<char>(s.fifth));
  const __m256i rare = _mm256_set1_epi8(static_cast<char>(s.rare));
  const __m256i backslash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u'), lf = _mm256_set1_epi8('\n');
  const __m256i digit_mask = _mm256_set1_epi8(static_cast<char>(0xfc)), digits = _mm256_set1_epi8(0x34);
  auto sift = [&](const char* at) __attribute__((target("avx2"))) {
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4));
    __m256i br = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + s.rare_at));
    __m256i key = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, first), _mm256_cmpeq_epi8(b4, fifth)),
                                   _mm256_cmpeq_epi8(br, rare));
    __m256i esc = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, backslash), _mm256_cmpeq_epi8(b1, u)),
                                   _mm256_cmpeq_epi8(_mm256_and_si256(b4, digit_mask), digits));
    __m256i any = _mm256_or_si256(_mm256_or_si256(key, esc), _mm256_cmpeq_epi8(b0, lf));
    return static_cast<uint32_t>(_mm256_movemask_epi8(any));
  };
  for (; i < stop; i += 64) {
    uint64_t m = sift(d + i) | (uint64_t(sift(d + i + 32)) << 32);
    if (m != 0) {
      *hits = m;
      return i;
    }
  }
  return stop;
}

size_t SiftSse2(const char* d, size_t i, size_t stop, const Sieve& s, uint64_t* hits) {
  const __m128i first = _mm_set1_epi8(static_cast<char>(s.first));
  const __m128i fifth = _mm_set1_epi8(static_cast<char>(s.fifth));
  const __m128i rare = _mm_set1_epi8(static_cast<char>(s.rare));
  const __m128i backslash = _mm_set1_epi8('\\'), u = _mm_set1_epi8('u'), lf = _mm_set1_epi8('\n');
  const __m128i digit_mask = _mm_set1_epi8(static_cast<char>(0xfc)), digits = _mm_set1_epi8(0x34);
  for (; i < stop; i += 16) {
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 4));
    __m128i br = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + s.rare_at));
    __m128i key = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, first), _mm_cmpeq_epi8(b4, fifth)),
                                _mm_cmpeq_epi8(br, rare));
    __m128i esc = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, backslash), _mm_cmpeq_epi8(b1, u)),
                                _mm_cmpeq_epi8(_mm_and_si128(b4, digit_mask), digits));
    __m128i any = _mm_or_si128(_mm_or_si128(key, esc), _mm_cmpeq_epi8(b0, lf));
    uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(any));
    if (m != 0) {
      *hits = m;
      return i;
    }
  }
  return stop;
}
#else
// Without vector instructions: one position per step.
size_t SiftBytes(const char* d, size_t i, size_t stop, const Sieve& s, uint64_t* hits) {
  for (; i < stop; ++i) {
    auto b = [d](size_t at) { return static_cast<uint8_t>(d[at]); };
    if ((b(i) == s.first && b(i + 4) == s.fifth && b(i + s.rare_at) == s.rare) ||
        (b(i) == '\\' && b(i + 1) == 'u' && (b(i + 4) & 0xfc) == 0x34) || b(i) == '\n') {
      *hits = 1;
      return i;
    }
  }
  return stop;
}
#endif

struct Sifter {
  SiftFn fn;
  size_t width;
};

Sifter ChooseSifter() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // this may run before the constructor that does it
  if (__builtin_cpu_supports("avx2")) return {&SiftAvx2, 64};
  return {&SiftSse2, 16};
#else
  return {&SiftBytes, 1};
#endif
}

// The first position p in [from, to) of s at which check(p) holds, or npos;
// check is asked only where a key may start (KeyAt or
// EscapedLetterPattern) and at line feeds, word being at least
// kSieveMinWord bytes.
template <typename Check>
size_t FirstHit(std::string_view s, size_t from, size_t to, std::string_view word, Check check) {
  static const Sifter sifter = ChooseSifter();
  const size_t n = s.size();
  const size_t k = word.find('k', 1);
  const size_t rare_at = k != std::string_view::npos && k != 4 ? k : word.size() - 1;
  const Sieve sieve{static_cast<uint8_t>(word[0]), static_cast<uint8_t>(word[4]), static_cast<uint8_t>(word[rare_at]),
                    rare_at};
  // Blocks are sifted while the positions they cover lie in [from, to) and
  // every byte they read lies in s; the rest one by one.
  const size_t width = sifter.width, reach = width - 1 + std::max<size_t>(sieve.rare_at, 4);
  size_t stop = from;
  if (to >= from + width && n > reach) {
    const size_t last_start = std::min(to - width, n - 1 - reach);
    if (last_start >= from) stop = from + ((last_start - from) / width + 1) * width;
  }
  size_t i = from;
  while (i < stop) {
    uint64_t hits = 0;
    i = sifter.fn(s.data(), i, stop, sieve, &hits);
    if (i >= stop) break;
    for (; hits != 0; hits &= hits - 1) {
      size_t p = i + static_cast<size_t>(__builtin_ctzll(hits));
      if (check(p)) return p;
    }
    i += width;
  }
  for (; i < to; ++i) {
    if (check(i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool MayHold(std::string_view line, std::string_view word) {
  auto candidate = [&](size_t p) { return KeyAt(line, p, word) || EscapedLetterAt(line, p); };
  if (word.size() < kSieveMinWord) {
    for (size_t p = 0; p < line.size(); ++p) {
      if (candidate(p)) return true;
    }
    return word.empty();
  }
  return FirstHit(line, 0, line.size(), word, candidate) != std::string_view::npos;
}

namespace {

constexpr std::string_view KeyWord(TranscriptFormat format) {
  return format == TranscriptFormat::kClaude ? "input_tokens" : "token_count";
}

// The bytes read at the end of a block beyond the positions it sifts, so
// that a key starting at its last position is seen whole.
constexpr size_t kSiftOverlap = 16;
static_assert(kSiftOverlap >= KeyWord(TranscriptFormat::kClaude).size() &&
              kSiftOverlap >= KeyWord(TranscriptFormat::kCodex).size());

using simdjson::dom::element;
using json::GetBool;
using json::GetInt64;
using json::GetNode;
using json::GetString;
using json::Node;
using json::ReadNode;

std::optional<Usage> ClaudeLine(const element& doc) {
  Node root, message, usage;
  // Older versions write a sub-agent's lines into the main transcript: its
  // usage measures the sub-agent's context, not the agent's.
  bool sidechain = false;
  if (!ReadNode(doc, root) || !GetBool(root, "isSidechain", sidechain) || sidechain ||
      !GetNode(root, "message", message) || !GetNode(message, "usage", usage)) {
    return std::nullopt;
  }
  Usage u;
  if (!GetInt64(usage, "input_tokens", u.Input) ||
      !GetInt64(usage, "cache_read_input_tokens", u.CacheRead) ||
      !GetInt64(usage, "cache_creation_input_tokens", u.CacheWrite) ||
      !GetInt64(usage, "output_tokens", u.Output)) {
    return std::nullopt;
  }
  if (u.Input <= 0) return std::nullopt;
  return u;
}

struct CodexLineReading {
  Usage usage;
  int64_t window = 0;  // 0: the line names none
};

std::optional<CodexLineReading> CodexLine(const element& doc) {
  Node root, payload, info, last;
  std::string_view type;
  if (!ReadNode(doc, root) || !GetNode(root, "payload", payload) ||
      !GetString(payload, "type", type) || type != "token_count" ||
      !GetNode(payload, "info", info) || !GetNode(info, "last_token_usage", last)) {
    return std::nullopt;
  }
  std::optional<int64_t> input_tokens, cached_input_tokens, cache_write, output;
  int64_t input = 0, cached_input = 0;
  if (!GetInt64(last, "input_tokens", input_tokens) ||
      !GetInt64(last, "cached_input_tokens", cached_input_tokens) ||
      !GetInt64(last, "cache_write_input_tokens", cache_write) ||
      !GetInt64(last, "output_tokens", output) || !GetInt64(last, "input", input) ||
      !GetInt64(last, "cached_input", cached_input)) {
    return std::nullopt;
  }
  CodexLineReading r;
  if (input_tokens || cached_input_tokens || cache_write || output) {
    // input_tokens counts the cached tokens too.
    r.usage.Input = NonNegativeDifference(input_tokens.value_or(0), cached_input_tokens.value_or(0));
    r.usage.CacheRead = cached_input_tokens.value_or(0);
    r.usage.CacheWrite = cache_write.value_or(0);
    r.usage.Output = output.value_or(0);
  } else {
    // Rollouts written with the older short keys.
    r.usage.Input = input;
    r.usage.CacheRead = cached_input;
  }
  int64_t window = 0;
  if (GetInt64(info, "model_context_window", window) && window > 0) r.window = window;
  return r;
}

// Parser buffers grow to the longest line parsed; past this they are given
// back after the line, so that one huge line does not pin memory.
constexpr size_t kKeepParserBytes = size_t(1) << 20;

}  // namespace

int64_t Numerator(const Usage& u) {
  return SaturatingAdd(SaturatingAdd(u.Input, u.CacheRead), u.CacheWrite);
}

double Fraction(const Usage& u, int64_t window) {
  if (window <= 0) return 0;
  double f = static_cast<double>(Numerator(u)) / static_cast<double>(window);
  return std::clamp(f, 0.0, 1.0);
}

struct UsageScanner::Parser {
  simdjson::dom::parser json;
};

UsageScanner::UsageScanner(TranscriptFormat format, Lines lines)
    : format_(format), lines_(lines), parser_(std::make_unique<Parser>()) {}
UsageScanner::~UsageScanner() = default;

void UsageScanner::Add(std::string_view line) {
  if (lines_ == Lines::kSkipUnrelated && !MayHold(line, KeyWord(format_))) return;
  Parse(line);
}

void UsageScanner::Parse(std::string_view line) {
  element doc;
  simdjson::error_code err = parser_->json.parse(line.data(), line.size()).get(doc);
  std::string repaired;
  // Harnesses now and then write text that is not UTF-8 or half a surrogate
  // pair (a tool's binary output, a string cut between the halves): the
  // parser refuses the line, but that must not hide the usage on it.
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR) {
    repaired = json::RepairText(line);
    err = parser_->json.parse(repaired.data(), repaired.size()).get(doc);
  }
  if (!err) {
    if (format_ == TranscriptFormat::kClaude) {
      if (std::optional<Usage> u = ClaudeLine(doc)) reading_.usage = *u;
    } else if (std::optional<CodexLineReading> r = CodexLine(doc)) {
      reading_.usage = r->usage;
      if (r->window > 0) reading_.window = r->window;
    }
  }
  if (line.size() > kKeepParserBytes) parser_->json = simdjson::dom::parser();
}

Result<UsageScanner::FileEnd> UsageScanner::AddFile(int fd, const std::string& path, uint64_t from,
                                                    size_t chunk) {
  if (lines_ == Lines::kParseAll) return AddEveryLine(fd, path, from, chunk);
  const std::string_view word = KeyWord(format_);
  // A hit is a place where the key may start: the key as it is, or an
  // escaped letter, its backslash perhaps escaped (Parse does not mind the
  // few lines that this lets through and MayHold would not).
  const size_t size = std::max(chunk, 2 * kSiftOverlap);
  FileEnd end{from, reading_};
  // Applies the line [start, lf) whose last bytes are in block, which
  // starts at file offset `at`; lines that began in an earlier block are
  // read again, the rare line with a hit being all that is ever assembled.
  auto apply = [&](std::string_view block, uint64_t at, uint64_t start, uint64_t lf) -> Status {
    if (lf - start >= kMaxTranscriptLine) return Ok();
    std::string earlier;
    std::string_view line;
    if (start >= at) {
      line = block.substr(static_cast<size_t>(start - at), static_cast<size_t>(lf - start));
    } else {
      Result<std::string> text = ReadAt(fd, path, start, static_cast<size_t>(lf - start));
      if (!text) return Fail(text.error());
      earlier = std::move(*text);
      line = earlier;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Parse(line);
    return Ok();
  };
  uint64_t line_start = from;  // of the line that position `pos` is in
  uint64_t pos = from;         // the next position to sift, and where the block starts
  for (;;) {
    Result<std::string> read = ReadAt(fd, path, pos, size);
    if (!read) return Fail(read.error());
    const std::string_view block = *read;
    const bool last_block = block.size() < size;
    // Positions sifted here; the next block starts after them.
    const size_t sifted = last_block ? block.size() : block.size() - kSiftOverlap;
    uint64_t next = pos + sifted;
    size_t p = 0;
    for (;;) {
      const size_t hit = FirstHit(block, p, sifted, word, [&](size_t at) {
        if (block[at] == '\n') {
          line_start = end.offset = pos + at + 1;
          return false;
        }
        return KeyAt(block, at, word) || EscapedLetterPattern(block, at);
      });
      if (hit == std::string_view::npos) break;
      if (const void* lf = std::memchr(block.data() + hit, '\n', block.size() - hit)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - block.data());
        VELMORA_TRY(apply(block, pos, line_start, pos + at));
        line_start = end.offset = pos + at + 1;
        end.complete = reading_;
        if (at + 1 >= sifted) {
          next = pos + at + 1;
          break;
        }
        p = at + 1;
        continue;
      }
      // The line goes on past this block: only its end is looked for.
      uint64_t q = pos + block.size();
      std::optional<uint64_t> lf_at;
      for (;;) {
        Result<std::string> more = ReadAt(fd, path, q, size);
        if (!more) return Fail(more.error());
        if (const void* lf = std::memchr(more->data(), '\n', more->size())) {
          lf_at = q + static_cast<size_t>(static_cast<const char*>(lf) - more->data());
          break;
        }
        q += more->size();
        if (more->size() < size) break;
      }
      if (!lf_at) {
        // The last line, not ended yet: it counts for the reading but not
        // for end.complete.
        VELMORA_TRY(apply({}, q, line_start, q));
        return end;
      }
      VELMORA_TRY(apply({}, *lf_at, line_start, *lf_at));
      line_start = end.offset = *lf_at + 1;
      end.complete = reading_;
      next = *lf_at + 1;
      break;
    }
    if (last_block && next >= pos + block.size()) return end;
    pos = next;
  }
}

Result<UsageScanner::FileEnd> UsageScanner::AddEveryLine(int fd, const std::string& path, uint64_t from,
                                                         size_t chunk) {
  if (Status s = SeekTo(fd, path, from); !s) return Fail(s.error());
  LineReader reader(fd, kMaxTranscriptLine, LineReader::LongLines::kSkip, chunk);
  FileEnd end{from, reading_};
  std::string_view line;
  while (reader.Next(&line)) {
    Add(line);
    if (reader.last_line_complete()) end.complete = reading_;
  }
  if (!reader.error().Empty()) return Fail(reader.error());
  end.offset = from + reader.offset();
  return end;
}

Result<TranscriptReading> ReadTranscript(TranscriptFormat format, const std::string& path, size_t chunk) {
  Result<FileHandle> file = OpenRegularFile(path);
  if (!file) return Fail(file.error());
  UsageScanner scanner(format);
  Result<UsageScanner::FileEnd> end = scanner.AddFile(file->get(), path, 0, chunk);
  if (!end) return Fail(end.error());
  return scanner.reading();
}

Result<Usage> ClaudeUsage(const std::string& path) {
  Result<TranscriptReading> r = ReadTranscript(TranscriptFormat::kClaude, path);
  if (!r) return Fail(r.error());
  return r->usage;
}

Result<Usage> CodexUsage(const std::string& path) {
  Result<TranscriptReading> r = ReadTranscript(TranscriptFormat::kCodex, path);
  if (!r) return Fail(r.error());
  return r->usage;
}

Result<Usage> OpenCodeUsage(const std::string& path) {
  Result<std::string> text = ReadRegularFile(path, kMaxTranscriptLine);
  if (!text) return Fail(text.error());
  Result<json::Value> v = json::ParseFirst(*text);
  if (!v) return Fail(v.error());
  Usage u;
  json::Reader record(*v);
  if (const json::Value* tokens = record.Member("tokens")) {
    json::Reader t(*tokens);
    t.Int64("input", u.Input).Int64("output", u.Output);
    if (const json::Value* cache = t.Member("cache")) {
      json::Reader c(*cache);
      c.Int64("read", u.CacheRead).Int64("write", u.CacheWrite);
      if (Status s = c.Done(); !s) t.Fail("cache", s.error());
    }
    if (Status s = t.Done(); !s) record.Fail("tokens", s.error());
  }
  if (Status s = record.Done(); !s) return Fail(s.error());
  return u;
}

UsageReaderFn UsageReaderFor(std::string_view harness) {
  if (harness == "claude") return &ClaudeUsage;
  if (harness == "codex") return &CodexUsage;
  if (harness == "opencode") return &OpenCodeUsage;
  return nullptr;
}

namespace {

// The path as a wildcard pattern that matches only itself, so that "*", "?",
// "[" or "\" in a home or worktree path are taken literally.
std::string EscapeGlob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A regular file itself, not a link to one: transcripts are the harness's
// own files, and a link could lead anywhere.
bool IsRegularEntry(const std::string& path) {
  Result<FileInfo> info = LstatFile(path);
  return info && info->is_regular;
}

struct Latest {
  std::string path;  // empty: no candidate
  bool any_regular = false;
};

// The newest "*.jsonl" file in dir; ties go to the first in name order.
// Only regular files count: a link or a FIFO there is nothing to read.
Result<Latest> NewestTranscript(const std::string& dir, size_t* matches) {
  Result<std::vector<std::string>> names = Glob(JoinPath(EscapeGlob(dir), "*.jsonl"));
  if (!names) return Fail(names.error());
  *matches = names->size();
  Latest best;
  Time best_time;
  for (const std::string& name : *names) {
    Result<FileInfo> info = LstatFile(name);
    if (!info || !info->is_regular) continue;
    if (!best.any_regular || info->mod_time > best_time) {
      best.path = name;
      best_time = info->mod_time;
      best.any_regular = true;
    }
  }
  return best;
}

Result<std::string> TranscriptIn(const std::string& dir, bool* none_found) {
  size_t matches = 0;
  Result<Latest> latest = NewestTranscript(dir, &matches);
  if (!latest) return Fail(latest.error());
  *none_found = matches == 0;
  if (matches == 0) return Fail("claude: no session transcripts found in " + dir);
  if (!latest->any_regular) return Fail("claude: no session transcript in " + dir + " is a regular file");
  return latest->path;
}

}  // namespace

Result<std::string> ClaudeSessionFile(const std::string& worktree) {
  auto absolute = AbsolutePath(worktree);
  if (!absolute) return Fail(absolute.error());
  const std::string abs = *absolute;
  std::string part_key = abs;
  std::replace(part_key.begin(), part_key.end(), '/', '-');
  std::string home_key = abs;
  for (char& c : home_key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  std::string projects = JoinPath({Getenv("HOME"), ".claude", "projects"});
  bool none_found = false;
  Result<std::string> found = TranscriptIn(JoinPath(projects, part_key), &none_found);
  if (found || !none_found || home_key == part_key) return found;
  // The harness's own key differs only for paths with characters other than
  // letters, digits and "/" (".velmora", "wt_1"). When it holds nothing
  // either, the error names the first directory looked in.
  Result<std::string> fallback = TranscriptIn(JoinPath(projects, home_key), &none_found);
  if (!fallback && none_found) return found;
  return fallback;
}

namespace {

std::string CodexHome(const std::string& arg) {
  if (!arg.empty()) return arg;
  std::string env = Getenv("CODEX_HOME");
  if (!env.empty()) return env;
  return JoinPath(Getenv("HOME"), ".codex");
}

// One JSON object per row, so that no character of a path (blank, line
// feed, separator) can run two rows or two columns together; newest first,
// so that output cut at kMaxSqliteOutput loses the oldest. The text is
// fixed: nothing from outside goes into it.
constexpr const char* kThreadsQuery =
    "select json_object('rollout_path', rollout_path, 'cwd', cwd) from threads "
    "where rollout_path is not null order by created_at desc;";

// The forms of the worktree a recorded working directory may take: the
// absolute, cleaned path, and the same with symbolic links resolved (the
// harness records the directory the system reports, links resolved).
struct WorktreeForms {
  std::string absolute;
  std::string resolved;  // empty when it cannot be resolved
  bool Matches(std::string_view recorded) const {
    if (recorded.empty()) return false;
    std::string clean = CleanPath(recorded);
    return clean == absolute || (!resolved.empty() && clean == resolved);
  }
};

std::optional<WorktreeForms> FormsOf(const std::string& worktree) {
  if (worktree.empty()) return std::nullopt;
  Result<std::string> absolute = AbsolutePath(worktree);
  if (!absolute) return std::nullopt;
  WorktreeForms forms{*absolute, ""};
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(*absolute, ec);
  if (!ec) forms.resolved = CleanPath(real.string());
  return forms;
}

// payload.cwd of the first line of the open rollout when that line is a
// "session_meta" record, "" when it does not tell; nullopt when the file
// could not be read, which may pass.
std::optional<std::string> RolloutCwd(int fd, simdjson::dom::parser& parser) {
  // Most first lines are a few KiB, and every rollout on the machine may be
  // looked at: small reads keep that cheap.
  constexpr size_t kChunk = size_t(8) << 10;
  LineReader reader(fd, kMaxSessionMetaLine, LineReader::LongLines::kFail, kChunk);
  std::string_view line;
  if (!reader.Next(&line)) {
    if (reader.error().Empty() || IsError(reader.error(), ErrLineTooLong)) return "";
    return std::nullopt;
  }
  element doc;
  if (parser.parse(line.data(), line.size()).get(doc)) return "";
  Node root, payload;
  std::string_view type, cwd;
  if (!ReadNode(doc, root) || !GetString(root, "type", type) || type != "session_meta" ||
      !GetNode(root, "payload", payload) || !GetString(payload, "cwd", cwd)) {
    return "";
  }
  return std::string(cwd);
}

struct ThreadRow {
  std::string rollout_path;
  std::string cwd;  // "" when the database has none
};

// The rows of one database's listing, in its order. Lines that do not
// parse (the last one of an output cut at kMaxSqliteOutput) are dropped.
std::vector<ThreadRow> ParseThreadRows(std::string_view out, simdjson::dom::parser& parser) {
  std::vector<ThreadRow> rows;
  for (std::string& line : Split(out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    element doc;
    if (parser.parse(line.data(), line.size()).get(doc)) continue;
    Node row;
    std::string_view rollout, cwd;
    if (!ReadNode(doc, row) || !GetString(row, "rollout_path", rollout) || !GetString(row, "cwd", cwd) ||
        rollout.empty()) {
      continue;
    }
    rows.push_back({std::string(rollout), std::string(cwd)});
  }
  return rows;
}

}  // namespace

struct RolloutHeads::Parser {
  simdjson::dom::parser json;
};

RolloutHeads::RolloutHeads(size_t capacity) : capacity_(capacity), parser_(std::make_unique<Parser>()) {}
RolloutHeads::~RolloutHeads() = default;
RolloutHeads::RolloutHeads(RolloutHeads&&) noexcept = default;
RolloutHeads& RolloutHeads::operator=(RolloutHeads&&) noexcept = default;

std::string RolloutHeads::Cwd(const std::string& path) {
  ++lookups_;
  auto it = heads_.find(path);
  if (it != heads_.end()) {
    Head& h = it->second;
    Result<FileInfo> info = StatFile(path);
    if (info && info->dev == h.dev && info->ino == h.ino && info->size == h.size &&
        info->mod_time.UnixSeconds() == h.mtime_sec && info->mod_time.Nanos() == h.mtime_nsec) {
      h.used = lookups_;
      return h.cwd;
    }
    heads_.erase(it);
  }
  // A rollout is a file the harness wrote: no link is followed, no FIFO waited on.
  Result<FileHandle> file = OpenRegularFile(path);
  if (!file) return "";
  // Taken before the read: a line completed after it makes the file differ
  // next time, so that it is read again.
  Result<FileInfo> info = StatHandle(file->get(), path);
  ++reads_;
  std::optional<std::string> cwd = RolloutCwd(file->get(), parser_->json);
  if (!cwd) return "";
  if (info) {
    if (heads_.size() >= capacity_) {
      std::erase_if(heads_, [&](const auto& entry) { return entry.second.used + capacity_ < lookups_; });
    }
    if (heads_.size() < capacity_) {
      heads_[path] = Head{info->dev, info->ino, info->size, info->mod_time.UnixSeconds(), info->mod_time.Nanos(),
                          *cwd, lookups_};
    }
  }
  return *cwd;
}

Result<std::string> CodexActiveRollout(const Context& ctx, const std::string& codex_home,
                                       const std::string& worktree, const Runner& runner, RolloutHeads* heads) {
  const std::string home = CodexHome(codex_home);
  const Error none("codex: no rollout for worktree " + worktree);
  std::optional<WorktreeForms> forms = FormsOf(worktree);
  if (!forms) return Fail(none);
  std::optional<RolloutHeads> this_search;
  if (heads == nullptr) heads = &this_search.emplace();
  simdjson::dom::parser parser;

  Result<std::vector<std::string>> dbs = Glob(JoinPath(EscapeGlob(home), "state_*.sqlite"));
  if (dbs) {
    for (auto db = dbs->rbegin(); db != dbs->rend(); ++db) {
      auto [query_ctx, cancel] = WithTimeout(ctx, kSqliteTimeout);
      Command cmd;
      // A database path must not read as an option; no ~/.sqliterc may
      // change the output mode.
      cmd.argv = {"sqlite3", "-init", "/dev/null", "-list", "-noheader",
                  db->starts_with("-") ? "./" + *db : *db, kThreadsQuery};
      cmd.combined_output = false;
      cmd.max_output = kMaxSqliteOutput;
      Result<ProcessResult> out = runner.Run(query_ctx, cmd);
      cancel();
      if (!out) continue;
      std::vector<ThreadRow> rows = ParseThreadRows(out->output, parser);
      for (const ThreadRow& row : rows) {
        const std::string cwd = row.cwd.empty() ? heads->Cwd(row.rollout_path) : row.cwd;
        if (forms->Matches(cwd) && IsRegularEntry(row.rollout_path)) return row.rollout_path;
      }
    }
  }

  Result<std::vector<std::string>> files =
      Glob(JoinPath({EscapeGlob(home), "sessions", "*", "*", "*", "rollout-*.jsonl"}));
  if (files) {
    for (auto file = files->rbegin(); file != files->rend(); ++file) {
      if (forms->Matches(heads->Cwd(*file))) return *file;
    }
  }
  return Fail(none);
}

}  // namespace velmora::harness
