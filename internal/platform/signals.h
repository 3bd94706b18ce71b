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

// Ignores SIGPIPE for the process, so a peer that hangs up gives EPIPE.
void IgnoreSigpipe();

}  // namespace velmora
