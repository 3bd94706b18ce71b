// UsageCache: the transcript usage readers made incremental. Transcripts
// grow to hundreds of megabytes (Claude) or gigabytes (Codex) and occupancy
// is measured every few seconds, so the cache remembers, per transcript
// path, the file's identity, the offset after its last complete line, a copy
// of the bytes just before that offset and the reading so far; the next call
// reads only what was appended. When the file was replaced, shrank, or its
// bytes before the offset changed, it starts over from the beginning. Its
// answers are those of ReadTranscript on the file as it is at the call.
// The worker owns one cache; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/harness/occupancy.h"

namespace velmora::harness {

class UsageCache {
 public:
  // A file's times tick coarsely: one changed less than this before it was
  // read may change again with the same size and times, so it is not taken
  // as unchanged on its status alone.
  static constexpr std::chrono::seconds kSettle{2};
  // How long a settled file is looked at through the descriptor it was read
  // with (no path lookup) before its path is looked up again to see that
  // it still names that file. A transcript is appended to, not replaced.
  static constexpr std::chrono::seconds kPathRecheck{30};

  // chunk: bytes asked of the file by each read (small in tests).
  explicit UsageCache(size_t chunk = kReadChunk, Duration settle = kSettle, Duration recheck = kPathRecheck);
  ~UsageCache();
  UsageCache(const UsageCache&) = delete;
  UsageCache& operator=(const UsageCache&) = delete;

  // ReadTranscript(format, path), reading only the bytes appended since the
  // last call for path. A failure (the platform's error) forgets the path.
  // Cost: a stat of the open file (of its path every kPathRecheck) while it
  // is the same one, of the same size and times, and had settled when it
  // was last read (an idle agent's); else
  // open, stat, two small reads, then the appended bytes and the unfinished
  // last line, if any.
  [[nodiscard]] Result<TranscriptReading> Read(TranscriptFormat format, const std::string& path);

  // The usage reader of the harness, through the cache for "claude" and
  // "codex"; "opencode" records are small and rewritten whole, so they are
  // read in full. Other harnesses fail with "usage: harness \"x\" has no
  // usage reader".
  [[nodiscard]] Result<Usage> ReadUsage(std::string_view harness, const std::string& path);

  // A reader for CLIAdapter::Usage that goes through this cache. The cache
  // must outlive it.
  UsageReader Reader(std::string harness);

  // Drops what is remembered of path (a session that ended).
  void Forget(const std::string& path);
  size_t size() const { return entries_.size(); }
  // Files opened so far: the calls that read rather than stat.
  uint64_t reads() const { return reads_; }

 private:
  struct Entry {
    TranscriptFormat format = TranscriptFormat::kClaude;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;      // just after the last complete line read
    std::string before;       // the bytes just before offset (up to 4 KiB)
    TranscriptReading reading;  // of the lines before offset
    // The status before the last read, and its answer (the unfinished
    // line included); settled when the file had not changed for `settle`.
    FileInfo info;
    TranscriptReading answer;
    bool settled = false;
    // A settled file stays open, and when its path was last looked up.
    std::shared_ptr<FileHandle> file;
    Time pathChecked;
  };
  std::map<std::string, Entry> entries_;
  size_t chunk_;
  Duration settle_;
  Duration recheck_;
  uint64_t reads_ = 0;
  UsageScanner claude_;
  UsageScanner codex_;
};

}  // namespace velmora::harness
