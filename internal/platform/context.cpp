/*
 * Keeps each context as a node that points to its parent, so cancelling writes to one node and
 * descendants notice by walking up the chain. Err, GetDeadline and WaitFds are such walks. The
 * waiting functions gather the chain's descriptors once, then loop: check the context, check their
 * own time limit, poll, look at the result. A wakeup by a cancel descriptor is not examined
 * itself; the next round's Err reports it.
 */
#include "internal/platform/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace velmora {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {
// The largest tick count stands for "not cancelled", so a real time compares as earlier without a
// special case.
constexpr int64_t kLive = std::numeric_limits<int64_t>::max();
int64_t Ticks(Deadline t) { return t.time_since_epoch().count(); }
}  // namespace

// A child shares ownership of its parent, so the ancestors and their descriptors last as long as a
// descendant does.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Deadline> deadline;
  // When this node was cancelled (kLive: not yet). The time matters: the
  // first of cancellation and deadline decides the error, as it would if a
  // timer had cancelled the context at its deadline.
  mutable std::atomic<int64_t> cancelled_at{kLive};
  // External cancellation (signals); its time is when it was first seen.
  const std::atomic<bool>* flag = nullptr;
  int fd = -1;
  // Set for the eventfd made in WithDeadline; a descriptor passed to ContextFromFlag is borrowed
  // and stays open when the node goes.
  bool owns_fd = false;

  ~Node() {
    if (owns_fd && fd >= 0) ::close(fd);
  }
  int64_t CancelledAt(int64_t now) const {
    int64_t at = cancelled_at.load(std::memory_order_acquire);
    if (at == kLive && flag != nullptr && flag->load(std::memory_order_acquire)) {
      // Threads may see the flag at the same time; the exchange lets one time stand, and the
      // reload returns that time to the losers too.
      cancelled_at.compare_exchange_strong(at, now, std::memory_order_acq_rel);
      at = cancelled_at.load(std::memory_order_acquire);
    }
    return at;
  }
};

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<const Node>();
  return Context(root);
}

// Finds the earliest cause in the chain, using one clock reading for all nodes. With a deadline at
// 100, a cancel at 120 and a call at 200, first becomes 120 and then 100, so the deadline names
// the error. Within one node a tie goes to the cancellation, as the deadline must be strictly
// earlier.
Error Context::Err() const {
  const auto now = Clock::now();
  int64_t first = kLive;
  Error err;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    int64_t cancelled = n->CancelledAt(Ticks(now));
    if (cancelled < first) {
      first = cancelled;
      err = ErrCanceled;
    }
    if (n->deadline && now >= *n->deadline && Ticks(*n->deadline) < first) {
      first = Ticks(*n->deadline);
      err = ErrDeadlineExceeded;
    }
  }
  return err;
}

std::optional<Deadline> Context::GetDeadline() const {
  std::optional<Deadline> best;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::vector<int> Context::WaitFds() const {
  std::vector<int> fds;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->fd >= 0) fds.push_back(n->fd);
  }
  return fds;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Deadline::max());
}

Deadline DeadlineIn(Duration d) {
  const Deadline now = Clock::now();
  // Compares against the room left, since now + d could itself overflow.
  if (d > Deadline::max() - now) return Deadline::max();
  return now + d;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  // A timeout too large to represent means no deadline, not an overflow.
  return WithDeadline(parent, DeadlineIn(d));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline at) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  // Deadline::max() means none, which is how WithCancel gets a node without a deadline.
  if (at != Deadline::max()) node->deadline = at;
  node->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  node->owns_fd = node->fd >= 0;
  // Held weakly, so keeping the cancel function does not keep the node alive; once the node is
  // gone, calling it does nothing.
  std::weak_ptr<Context::Node> weak = node;
  CancelFunc cancel = [weak] {
    auto n = weak.lock();
    if (!n) return;
    int64_t live = kLive;
    // Only the first cancel gets past here, so its time is kept. It is stored before the write
    // below, so a waiter woken by the descriptor finds Err set.
    if (!n->cancelled_at.compare_exchange_strong(live, Ticks(Clock::now()), std::memory_order_acq_rel)) {
      return;
    }
    if (n->fd >= 0) {
      uint64_t one = 1;
      // Nothing here reads the counter back, so the descriptor stays readable for later polls and
      // for several waiters.
      ssize_t ignored = ::write(n->fd, &one, sizeof one);
      (void)ignored;
    }
  };
  return {Context(std::shared_ptr<const Context::Node>(node)), cancel};
}

Context ContextFromFlag(const Context& parent, const std::atomic<bool>* flag, int fd) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->flag = flag;
  node->fd = fd;
  return Context(std::shared_ptr<const Context::Node>(node));
}

int PollTimeoutMs(std::optional<Deadline> a, std::optional<Deadline> b) {
  std::optional<Deadline> at = a;
  if (b && (!at || *b < *at)) at = b;
  if (!at) return -1;
  auto left = *at - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounding down would turn 0.4 ms into 0 and make the callers' loops spin until the time is
  // reached.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  // The cap of one day keeps the count within int; the wait loops simply poll again if it runs
  // out.
  if (ms.count() > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(ms.count());
}

Result<short> WaitFd(const Context& ctx, int fd, short events, std::optional<Deadline> until) {
  std::vector<int> cancel_fds = ctx.WaitFds();
  std::vector<pollfd> pfds;
  pfds.reserve(cancel_fds.size() + 1);
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    if (until && Clock::now() >= *until) return Fail(ErrDeadlineExceeded);
    pfds.clear();
    if (fd >= 0) pfds.push_back(pollfd{fd, events, 0});
    for (int cfd : cancel_fds) pfds.push_back(pollfd{cfd, POLLIN, 0});
    int timeout = PollTimeoutMs(ctx.GetDeadline(), until);
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    // fd is at index 0 when it is given. poll may also set error or hangup bits that were not
    // asked for, and these are returned too.
    if (fd >= 0 && pfds[0].revents != 0) return pfds[0].revents;
  }
}

Result<size_t> WaitReadable(const Context& ctx, const std::vector<int>& fds, std::optional<Deadline> until) {
  std::vector<int> cancel_fds = ctx.WaitFds();
  std::vector<pollfd> pfds;
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    if (until && Clock::now() >= *until) return Fail(ErrDeadlineExceeded);
    pfds.clear();
    for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});  // poll skips negative fds
    for (int cfd : cancel_fds) pfds.push_back(pollfd{cfd, POLLIN, 0});
    int n = ::poll(pfds.data(), pfds.size(), PollTimeoutMs(ctx.GetDeadline(), until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // The first entries of pfds match fds index for index, so i is valid for both; the lowest
      // ready index wins.
      if (fds[i] >= 0 && pfds[i].revents != 0) return i;
    }
  }
}

Status SleepFor(const Context& ctx, Duration d) {
  auto r = WaitFd(ctx, -1, 0, DeadlineIn(d));
  // WaitFd gives the same error for the end of the sleep and for the context's own deadline. Only
  // a context that is still live tells that the sleep ran its full length.
  if (!r && r.error().Is(ErrDeadlineExceeded) && ctx.Err().Empty()) return Ok();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace velmora
