// Context: a cancellable handle with an optional deadline, passed first to
// every call that may block. Cancelling a context also ends every context
// derived from it. Blocking calls wait on WaitFds() (each becomes readable
// once its context node is cancelled) and on Deadline(), so a stop signal or
// a timeout wakes them at once. Copies share state; safe across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace velmora {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Deadline = Clock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
// Cancels the context it came with; idempotent.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Never cancelled and without deadline.
  static Context Background();

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  bool Done() const { return !Err().Empty(); }

  // The earliest deadline of this context and its ancestors.
  std::optional<Deadline> GetDeadline() const;

  // File descriptors that become readable when this context (or an ancestor)
  // is cancelled. Deadlines are not signalled this way: combine with
  // GetDeadline() for the poll timeout.
  std::vector<int> WaitFds() const;

  struct Node;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context&, Duration);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Deadline);
  friend Context ContextFromFlag(const Context&, const std::atomic<bool>*, int);
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// now + d, saturating: a duration too large to represent is Deadline::max().
Deadline DeadlineIn(Duration d);

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline at);

// A child of parent that counts as cancelled once *flag is true; fd must
// become readable at the same moment. For the signal layer, whose handler
// can only set a flag and write a pipe.
Context ContextFromFlag(const Context& parent, const std::atomic<bool>* flag, int fd);

// Sleeps for d. Fails with the context's error when it ends first.
[[nodiscard]] Status SleepFor(const Context& ctx, Duration d);

// Waits until fd is ready for `events` (poll flags), the context ends, or
// `until` passes. Returns the revents on readiness; ErrDeadlineExceeded when
// `until` passed; the context's error when it ended. EINTR is retried.
[[nodiscard]] Result<short> WaitFd(const Context& ctx, int fd, short events,
                                   std::optional<Deadline> until = std::nullopt);

// Waits until one of fds (those below 0 ignored) is readable, the context
// ends, or `until` passes. Returns the index of a readable one;
// ErrDeadlineExceeded when `until` passed; the context's error when it
// ended.
[[nodiscard]] Result<size_t> WaitReadable(const Context& ctx, const std::vector<int>& fds,
                                          std::optional<Deadline> until = std::nullopt);

// Milliseconds for poll() until the nearer of a and b (-1 when neither),
// rounded up so that a wakeup is never early.
int PollTimeoutMs(std::optional<Deadline> a, std::optional<Deadline> b);

}  // namespace velmora
