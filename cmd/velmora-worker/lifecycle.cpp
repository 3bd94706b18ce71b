#include "cmd/velmora-worker/lifecycle.h"

namespace velmora::daemon {

// Task start, captures, controls, renewal and the watch arrive step by step;
// until each lands, its place in the pass does nothing.
Status start(const Context&, worker&, const std::string&, const std::string&) { return Ok(); }
void publishCaptures(const Context&, worker&) {}
void runControls(const Context&, worker&) {}
void renewLeases(const Context&, worker&) {}
void watch(const Context&, worker&) {}

}  // namespace velmora::daemon
