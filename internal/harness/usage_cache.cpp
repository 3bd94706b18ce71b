/*
 * Answers a usage query by the cheapest of three ways: the stored answer if the status is
 * unchanged, a scan resumed at the stored offset if the bytes before it still match, or a scan
 * from the start. A successful scan replaces the path's entry, and a failed one drops it. Both
 * scanners are shared between paths, so an entry's reading is loaded into one before each scan.
 */
#include "internal/harness/usage_cache.h"

#include <algorithm>
#include <cerrno>

#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::harness {

namespace {

// How many bytes before the resume offset are compared to tell an appended
// file from one rewritten in place.
constexpr size_t kCheckBytes = 4096;

}  // namespace

UsageCache::UsageCache(size_t chunk, Duration settle, Duration recheck)
    : chunk_(chunk),
      settle_(settle),
      recheck_(recheck),
      claude_(TranscriptFormat::kClaude),
      codex_(TranscriptFormat::kCodex) {}
UsageCache::~UsageCache() = default;

Result<TranscriptReading> UsageCache::Read(TranscriptFormat format, const std::string& path) {
  if (auto known = entries_.find(path); known != entries_.end() && known->second.settled &&
                                        known->second.format == format) {
    Entry& e = known->second;
    // A failed status call counts as a difference, so the full read below runs and reports the
    // error.
    auto same = [&e](const Result<FileInfo>& now) {
      return now && now->is_regular && now->dev == e.info.dev && now->ino == e.info.ino &&
             now->size == e.info.size && now->mod_time == e.info.mod_time && now->change_time == e.info.change_time;
    };
    const Time now = Time::NowUTC();
    // With a recheck of 30 s, a path checked at 100 s is trusted until just before 130 s. A clock
    // set back makes now earlier than pathChecked, which also forces the lookup.
    if (e.file && now >= e.pathChecked && now.Sub(e.pathChecked) < recheck_) {
      if (same(StatHandle(e.file->get(), path))) return e.answer;
    } else if (same(LstatFile(path))) {  // the entry itself: a link there is refused below, not followed
      e.pathChecked = now;
      return e.answer;
    }
  }
  const Time started = Time::NowUTC();
  ++reads_;
  Result<FileHandle> file = OpenRegularFile(path);
  if (!file) {
    entries_.erase(path);
    return Fail(file.error());
  }
  int fd = file->get();
  Result<FileInfo> info = StatHandle(fd, path);
  if (!info) {
    entries_.erase(path);
    return Fail(info.error());
  }

  Entry start;
  start.format = format;
  start.dev = info->dev;
  start.ino = info->ino;
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    const Entry& e = it->second;
    bool same_file = e.format == format && e.dev == info->dev && e.ino == info->ino &&
                     info->size >= e.offset;
    if (same_file) {
      // before is never longer than offset, so the subtraction cannot wrap: offset 10000 with 4096
      // bytes kept reads from 5904.
      Result<std::string> before = ReadAt(fd, path, e.offset - e.before.size(), e.before.size());
      if (!before) {
        entries_.erase(it);
        return Fail(before.error());
      }
      if (*before == e.before) start = e;
    }
  }

  UsageScanner& scanner = format == TranscriptFormat::kClaude ? claude_ : codex_;
  scanner.set_reading(start.reading);
  // The line after the last line feed may still be being written: it
  // counts for this answer but is read again next time.
  Result<UsageScanner::FileEnd> end = scanner.AddFile(fd, path, start.offset, chunk_);
  if (!end) {
    entries_.erase(path);
    return Fail(end.error());
  }
  TranscriptReading answer = scanner.reading();

  Entry next = start;
  next.reading = end->complete;
  next.info = *info;
  // With a settle of 2 s, a file changed at 10 s and read at 11.5 s is unsettled, and read at 12 s
  // it is settled. A change time ahead of the clock never counts as settled.
  next.answer = answer;
  // Status taken before the read: a change made while it read shows.
  next.settled = started >= info->change_time && started.Sub(info->change_time) >= settle_;
  // Without a new complete line, the offset and check bytes copied from start still hold.
  if (end->offset > start.offset) {
    next.offset = end->offset;
    size_t n = static_cast<size_t>(std::min<uint64_t>(next.offset, kCheckBytes));
    Result<std::string> before = ReadAt(fd, path, next.offset - n, n);
    if (!before) {
      entries_.erase(path);
      return Fail(before.error());
    }
    next.before = std::move(*before);
  }
  // A resumed entry was copied with its old handle, which must not stay open for an unsettled
  // file.
  next.file.reset();
  if (next.settled) {
    next.file = std::make_shared<FileHandle>(std::move(*file));
    next.pathChecked = started;
  }
  entries_[path] = std::move(next);
  return answer;
}

Result<Usage> UsageCache::ReadUsage(std::string_view harness, const std::string& path) {
  TranscriptFormat format;
  if (harness == "claude") {
    format = TranscriptFormat::kClaude;
  } else if (harness == "codex") {
    format = TranscriptFormat::kCodex;
  } else if (harness == "opencode") {
    return OpenCodeUsage(path);
  } else {
    return Fail("usage: harness " + Quote(harness) + " has no usage reader");
  }
  Result<TranscriptReading> r = Read(format, path);
  if (!r) return Fail(r.error());
  return r->usage;
}

UsageReader UsageCache::Reader(std::string harness) {
  // The closure owns the name because ReadUsage takes only a view of it.
  return [this, harness = std::move(harness)](const std::string& path) { return ReadUsage(harness, path); };
}

void UsageCache::Forget(const std::string& path) { entries_.erase(path); }

}  // namespace velmora::harness
