// Watching a few directories for files being written in them (a task's done
// marker, its agent's handoff report), so that the loop wakes when one
// appears instead of finding it on its next tick. One inotify descriptor for
// all of them: the loop polls Fd() beside its other waits and calls Drain()
// when it is readable. Nothing runs in the background; an idle watch costs
// nothing but the descriptor. What it reports is only a hint that something
// changed: the caller looks at the files themselves, as it would on a tick.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velmora {

class PathWatch {
 public:
  // Identifies a watched directory; never reused for another while valid.
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
  // Far more than one machine's sessions need (two directories each); the
  // kernel's own limit on watches is per user, shared with every program.
  static constexpr size_t kMaxWatches = 4096;

  // One inotify descriptor, non-blocking and closed on exec. Fails with
  // "inotify_init1: <system message>" (for instance when the user's limit
  // of inotify instances is reached).
  [[nodiscard]] static Result<PathWatch> New();

  PathWatch(PathWatch&&) = default;
  PathWatch& operator=(PathWatch&&) = default;

  // Watches dir for entries created, written and closed, moved in or out
  // or removed, and for its own removal or move. A link is not followed,
  // and dir must be a directory: "watch <dir>: Not a directory" for a file
  // or a link, "watch <dir>: No such file or directory" when it is not
  // there (yet). Watching the same directory again gives the same handle,
  // which then takes as many Unwatch calls to end.
  [[nodiscard]] Result<Handle> Watch(const std::string& dir);
  // Stops watching (once the calls balance). An invalid or unknown handle
  // is ignored.
  void Unwatch(Handle h);
  // Whether h still watches its directory: false once the directory was
  // removed or moved away (the watch ends by itself then) or unwatched.
  bool Valid(Handle h) const { return watches_.count(h) != 0; }
  // How many times Drain found h's directory changed (an overflow of the
  // kernel's queue counts for every directory): a caller that kept the
  // count knows whether anything happened there since. Only grows.
  uint64_t Changes(Handle h) const;
  size_t size() const { return watches_.size(); }

  // Readable (POLLIN) while events wait to be drained.
  int Fd() const { return fd_.get(); }

  // Reads the events waiting, without blocking: true when any says that an
  // entry of a watched directory changed, or that a watched directory went
  // away, or when the kernel's queue overflowed and dropped some (then
  // anything may have changed). False when nothing waited. A read error
  // other than "nothing to read" is returned.
  [[nodiscard]] Result<bool> Drain();

 private:
  explicit PathWatch(FileHandle fd) : fd_(std::move(fd)) {}

  FileHandle fd_;
  std::map<Handle, int> watches_;  // handle -> Watch calls not yet unwatched
  std::map<Handle, uint64_t> changes_;
  uint64_t overflows_ = 0;
};

}  // namespace velmora
