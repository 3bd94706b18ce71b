#include "cmd/velmora-worker/lifecycle.h"

namespace velmora::daemon {

// Captures, controls, renewal and the watch arrive step by step; until each
// lands, its place in the pass does nothing.
void watch(const Context&, worker&) {}

}  // namespace velmora::daemon
