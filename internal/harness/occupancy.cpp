#include "internal/harness/occupancy.h"

#include <simdjson.h>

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

// Whether word occurs in haystack. The search runs memchr over word's "k",
// a byte rare in transcripts, and compares around each hit: several times
// faster than memmem on the megabytes of tool output that carry no usage.
bool Contains(std::string_view haystack, std::string_view word) {
  const size_t anchor = word.find('k');
  if (anchor == std::string_view::npos) {
    return ::memmem(haystack.data(), haystack.size(), word.data(), word.size()) != nullptr;
  }
  const char* data = haystack.data();
  size_t from = anchor;
  while (from < haystack.size()) {
    const void* hit = std::memchr(data + from, 'k', haystack.size() - from);
    if (hit == nullptr) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t start = at - anchor;
    if (start + word.size() <= haystack.size() && std::memcmp(data + start, word.data(), word.size()) == 0) {
      return true;
    }
    from = at + 1;
  }
  return false;
}

// Whether the text holds a \u escape of an ASCII letter or "_" ("\u0069"),
// the only way a key can be spelled without its letters appearing as they
// are. Control-character escapes such as \u001b do not qualify.
bool HasEscapedLetter(std::string_view s) {
  const char* data = s.data();
  size_t from = 0;
  while (from + 6 <= s.size()) {
    const void* hit = std::memchr(data + from, '\\', s.size() - from);
    if (hit == nullptr) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (at + 6 > s.size()) return false;
    if (data[at + 1] == 'u' && data[at + 2] == '0' && data[at + 3] == '0' && data[at + 4] >= '4' &&
        data[at + 4] <= '7') {
      return true;
    }
    // An escaped backslash is one character: skip both.
    from = at + (data[at + 1] == '\\' ? 2 : 1);
  }
  return false;
}

// Whether a line may hold the key (or string) `word`. Lines that fail this
// cannot affect a reading, so they are not parsed: most of a transcript's
// bytes are tool output that carries no usage.
bool MayHold(std::string_view line, std::string_view word) {
  // Usage sits near the end of Claude's long assistant lines: look there first.
  constexpr size_t kTail = 4096;
  if (line.size() > kTail && Contains(line.substr(line.size() - kTail), word)) return true;
  return Contains(line, word) || HasEscapedLetter(line);
}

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
  std::string_view word = format_ == TranscriptFormat::kClaude ? "input_tokens" : "token_count";
  if (lines_ == Lines::kSkipUnrelated && !MayHold(line, word)) return;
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

Result<TranscriptReading> ReadTranscript(TranscriptFormat format, const std::string& path, size_t chunk) {
  Result<FileHandle> file = OpenRegularFile(path);
  if (!file) return Fail(file.error());
  UsageScanner scanner(format);
  LineReader reader(file->get(), kMaxTranscriptLine, LineReader::LongLines::kSkip, chunk);
  std::string_view line;
  while (reader.Next(&line)) scanner.Add(line);
  if (!reader.error().Empty()) return Fail(reader.error());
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

// payload.cwd of the rollout's first line when that line is a
// "session_meta" record; "" when the file, the line or the record does not
// tell (unreadable, longer than kMaxSessionMetaLine, half-written).
std::string RolloutCwd(const std::string& path, simdjson::dom::parser& parser) {
  Result<FileHandle> file = OpenRegularFile(path);
  if (!file) return "";
  // Most first lines are a few KiB, and every rollout on the machine may be
  // looked at: small reads keep that cheap.
  constexpr size_t kChunk = size_t(8) << 10;
  LineReader reader(file->get(), kMaxSessionMetaLine, LineReader::LongLines::kFail, kChunk);
  std::string_view line;
  if (!reader.Next(&line)) return "";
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

Result<std::string> CodexActiveRollout(const Context& ctx, const std::string& codex_home,
                                       const std::string& worktree, const Runner& runner) {
  const std::string home = CodexHome(codex_home);
  const Error none("codex: no rollout for worktree " + worktree);
  std::optional<WorktreeForms> forms = FormsOf(worktree);
  if (!forms) return Fail(none);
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
        const std::string cwd = row.cwd.empty() ? RolloutCwd(row.rollout_path, parser) : row.cwd;
        if (forms->Matches(cwd) && IsRegularEntry(row.rollout_path)) return row.rollout_path;
      }
    }
  }

  Result<std::vector<std::string>> files =
      Glob(JoinPath({EscapeGlob(home), "sessions", "*", "*", "*", "rollout-*.jsonl"}));
  if (files) {
    for (auto file = files->rbegin(); file != files->rend(); ++file) {
      if (forms->Matches(RolloutCwd(*file, parser))) return *file;
    }
  }
  return Fail(none);
}

}  // namespace velmora::harness
