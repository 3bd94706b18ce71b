#include "internal/platform/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// Entries coming and going, and a file closed after writing; not every
// write (IN_MODIFY), which a report written in many pieces would repeat.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// A file unlinked while open sends nothing more.
constexpr uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Reads per Drain: the kernel's queue is bounded, and whatever is left over
// keeps the descriptor readable for the next call.
constexpr int kMaxReads = 64;

}  // namespace

Result<PathWatch> PathWatch::New() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(SysError("inotify_init1", errno));
  return PathWatch(FileHandle(fd));
}

Result<PathWatch::Handle> PathWatch::Watch(const std::string& dir) {
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kEntryEvents | kSelfEvents | kWatchFlags);
  if (wd < 0) return Fail(PathError("watch", dir, errno));
  auto [it, added] = watches_.try_emplace(wd, 0);
  if (added && watches_.size() > kMaxWatches) {
    watches_.erase(it);
    (void)::inotify_rm_watch(fd_.get(), wd);
    return Fail("watch " + dir + ": more than " + std::to_string(kMaxWatches) + " directories watched");
  }
  ++it->second;
  return wd;
}

void PathWatch::Unwatch(Handle h) {
  auto it = watches_.find(h);
  if (it == watches_.end()) return;
  if (--it->second > 0) return;
  watches_.erase(it);
  changes_.erase(h);
  (void)::inotify_rm_watch(fd_.get(), h);
}

uint64_t PathWatch::Changes(Handle h) const {
  auto it = changes_.find(h);
  return overflows_ + (it == changes_.end() ? 0 : it->second);
}

Result<bool> PathWatch::Drain() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      return Fail(SysError("read inotify events", errno));
    }
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      at += ssize_t(sizeof e) + ssize_t(e.len);
      if (e.mask & IN_Q_OVERFLOW) {
        changed = true;
        ++overflows_;
        continue;
      }
      if (watches_.count(e.wd) == 0) continue;  // unwatched: its last events still come
      // A watch the kernel ended (IN_IGNORED) lost its directory too.
      if (e.mask & (kEntryEvents | kSelfEvents | IN_UNMOUNT | IN_IGNORED)) {
        changed = true;
        ++changes_[e.wd];
      }
      if (e.mask & IN_MOVE_SELF) {
        // The watch would follow the directory to its new name, where
        // nothing the caller waits for is written.
        (void)::inotify_rm_watch(fd_.get(), e.wd);
        watches_.erase(e.wd);
        changes_.erase(e.wd);
      } else if (e.mask & IN_IGNORED) {
        watches_.erase(e.wd);  // removed, or on a file system unmounted
        changes_.erase(e.wd);
      }
    }
  }
  return true;
}

}  // namespace velmora
