// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls. Loop thread.
#pragma once

#include <chrono>

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// The age at which an unchanged capture is published again, so that the
// coordinator's record of an agent at rest never looks stale.
inline constexpr std::chrono::seconds kCaptureRefresh{60};

// How often a pane at rest is read: after the first read that finds its
// text unchanged, kStillRead later, then twice as long after each further
// one, up to kStillReadLongest. Any change, or anything the worker does in
// the pane, has it read on every pass again. An agent at work redraws its
// screen (a spinner, a clock) and so is read on every pass.
inline constexpr std::chrono::seconds kStillRead{10};
inline constexpr std::chrono::seconds kStillReadLongest{30};

// Publishes the recent text of every readable pane whose text or pane
// changed since it was last published, or whose last capture is
// kCaptureRefresh old; a pane that cannot be read is skipped silently, a
// refused upload is logged and tried again on the next call. Cost per
// session: one agent host read when its read is due (see kStillRead), and
// the pane check; one coordinator request when published.
void publishCaptures(const Context& ctx, worker& w);

}  // namespace velmora::daemon
