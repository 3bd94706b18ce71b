/*
 * Turns signals into cancelled contexts. Each StopSignals or SignalLatch takes a state (flag and
 * pipe) from NewState, builds its context on it, publishes it in a global atomic pointer and only
 * then installs its handler. The handler finds the state through that pointer, sets the flag and
 * writes a byte to the pipe, in that order, so a wait woken by the pipe finds the flag set.
 * Destructors put back the old handler first and the old pointer second.
 */
#include "internal/platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

struct StopSignals::State {
  std::atomic<bool> flag{false};
  std::atomic<int> received{0};
  int read_fd = -1;
  int write_fd = -1;
};

namespace {

// A handler may interrupt a thread at any instruction, so an atomic that hid a lock could deadlock
// there.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<StopSignals::State*>::is_always_lock_free);

std::atomic<StopSignals::State*> g_state{nullptr};

// Async-signal-safe. The pipe is never drained, so it stays readable for
// every later poll.
void WakePipe(int write_fd) {
  // -1 means that NewState got no pipe. The descriptor is non-blocking, so a full pipe fails the
  // write instead of hanging the handler.
  if (write_fd < 0) return;
  char byte = 1;
  ssize_t ignored = ::write(write_fd, &byte, 1);
  (void)ignored;
}

// Async-signal-safe: atomics and write(2) only.
extern "C" void OnStopSignal(int sig) {
  // write can change errno, and the interrupted code may be about to read its own.
  const int saved_errno = errno;
  StopSignals::State* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) {
    int none = 0;
    // Succeeds only while received is 0: SIGINT followed by SIGTERM leaves SIGINT. It comes before
    // the release store of flag, so whoever sees the flag with an acquire load sees the number
    // too.
    state->received.compare_exchange_strong(none, sig);
    state->flag.store(true, std::memory_order_release);
    WakePipe(state->write_fd);
  }
  errno = saved_errno;
}

// Every state stays alive until the process exits (contexts copied from its
// owner keep pointing at it); the registry is never destroyed, so a signal
// that arrives during exit still finds its state.
template <typename State>
State* NewState() {
  // The lock guards the registry against objects constructed at the same time on several threads.
  // Handlers never take it, since they reach a state through the global pointers.
  static std::mutex mu;
  static auto* registry = new std::vector<std::unique_ptr<State>>;
  std::lock_guard<std::mutex> lock(mu);
  registry->push_back(std::make_unique<State>());
  State* state = registry->back().get();
  int fds[2];
  // Without a pipe (descriptors exhausted) the flag still cancels the
  // context; only waits already in poll would not wake early.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    state->read_fd = fds[0];
    state->write_fd = fds[1];
  }
  return state;
}

struct sigaction HandlerAction(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  // SA_RESTART lets calls such as read carry on after the handler instead of failing with EINTR.
  // poll is not restarted in any case.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return action;
}

}  // namespace

// ctx_ is built from state_, so state_ must stay declared before it in the class: members are
// initialized in declaration order.
StopSignals::StopSignals(const Context& parent, std::initializer_list<int> signals)
    : state_(NewState<State>()),
      previous_state_(nullptr),
      ctx_(ContextFromFlag(parent, &state_->flag, state_->read_fd)),
      signals_(signals) {
  // Published before the handlers are installed; a signal arriving in between would otherwise find
  // no state of this object and be lost to it.
  previous_state_ = g_state.exchange(state_, std::memory_order_acq_rel);

  struct sigaction action = HandlerAction(OnStopSignal);
  // Blocks the other listed signals while the handler runs, so that one does not interrupt another
  // on the same thread.
  for (int sig : signals_) sigaddset(&action.sa_mask, sig);
  old_actions_.resize(signals_.size());
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &action, &old_actions_[i]);
  }
}

StopSignals::~StopSignals() {
  // Backwards, so a signal listed twice ends with its original action: the second entry saved
  // OnStopSignal, the first what was there before.
  for (size_t i = signals_.size(); i-- > 0;) ::sigaction(signals_[i], &old_actions_[i], nullptr);
  State* expected = state_;
  // Puts the previous state back only if this object's is still the current one; a state published
  // later is left in place.
  g_state.compare_exchange_strong(expected, previous_state_, std::memory_order_acq_rel);
}

int StopSignals::received() const { return state_->received.load(std::memory_order_acquire); }

struct SignalLatch::State {
  std::atomic<bool> flag{false};
  int read_fd = -1;
  int write_fd = -1;
};

namespace {

// One slot for each signal number, so latches for different signals do not disturb each other.
std::atomic<SignalLatch::State*> g_latches[NSIG];

extern "C" void OnLatchSignal(int sig) {
  const int saved_errno = errno;
  // The exchange lets only the first signal write to the pipe; one byte that is never read is
  // enough to keep it readable.
  SignalLatch::State* state = sig > 0 && sig < NSIG ? g_latches[sig].load(std::memory_order_acquire) : nullptr;
  if (state != nullptr && !state->flag.exchange(true, std::memory_order_acq_rel)) WakePipe(state->write_fd);
  errno = saved_errno;
}

}  // namespace

SignalLatch::SignalLatch(const Context& parent, int signal)
    : state_(NewState<State>()),
      previous_state_(nullptr),
      ctx_(ContextFromFlag(parent, &state_->flag, state_->read_fd)),
      signal_(signal),
      old_action_{} {
  // A number outside 1 to NSIG-1 has no slot: nothing is installed, received() stays false, and
  // the destructor returns early by the same test.
  if (signal_ <= 0 || signal_ >= NSIG) return;
  previous_state_ = g_latches[signal_].exchange(state_, std::memory_order_acq_rel);
  struct sigaction action = HandlerAction(OnLatchSignal);
  ::sigaction(signal_, &action, &old_action_);
  // Unblocking must come last: a signal held back until now is delivered here, and needs the state
  // and the handler in place.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalLatch::~SignalLatch() {
  if (signal_ <= 0 || signal_ >= NSIG) return;
  ::sigaction(signal_, &old_action_, nullptr);
  State* expected = state_;
  g_latches[signal_].compare_exchange_strong(expected, previous_state_, std::memory_order_acq_rel);
}

bool SignalLatch::received() const { return state_->flag.load(std::memory_order_acquire); }

void HoldBackSignal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreSigpipe() {
  // Unlike a handler, an ignored signal stays ignored across execve, so a program started from
  // here inherits this unless it is reset.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace velmora
