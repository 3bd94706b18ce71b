// Stop handling: a context that is cancelled when the process receives one
// of the given signals (SIGINT, SIGTERM). The handler only sets a flag and
// writes a self-pipe, which every blocking wait watches through WaitFds().
// One active StopSignals per process; destruction restores the old handlers.
// The flag and pipe outlive the object, so copies of context() stay valid
// (and stay cancelled once a signal came) after it is gone.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <vector>

#include "internal/platform/context.h"

namespace velmora {

class StopSignals {
 public:
  StopSignals(const Context& parent, std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const Context& context() const { return ctx_; }
  // The first signal that stopped the process, or 0.
  int received() const;

  struct State;

 private:
  State* state_;
  State* previous_state_;
  Context ctx_;
  std::vector<int> signals_;
  std::vector<struct sigaction> old_actions_;
};

// A signal that asks for something other than a stop (SIGUSR1: drain): a
// context, child of parent, that ends once the signal came (or parent
// ended), so that a wait wakes for it at once. Like StopSignals, the handler
// only sets a flag and writes a self-pipe, and the flag and pipe outlive the
// object. Receiving the signal again changes nothing. One active latch per
// signal number; destruction restores the old handler. A signal held back
// with HoldBackSignal until the latch exists is taken by it then.
class SignalLatch {
 public:
  SignalLatch(const Context& parent, int signal);
  ~SignalLatch();
  SignalLatch(const SignalLatch&) = delete;
  SignalLatch& operator=(const SignalLatch&) = delete;

  const Context& context() const { return ctx_; }
  // Whether the signal came.
  bool received() const;

  struct State;

 private:
  State* state_;
  State* previous_state_;
  Context ctx_;
  int signal_;
  struct sigaction old_action_;
};

// Blocks sig for the calling thread (and the threads it starts) until a
// SignalLatch for it exists: one sent meanwhile waits instead of taking its
// default action, which for SIGUSR1 ends the process. Children never
// inherit the block.
void HoldBackSignal(int sig);

// Ignores SIGPIPE for the process, so a peer that hangs up gives EPIPE.
void IgnoreSigpipe();

}  // namespace velmora
