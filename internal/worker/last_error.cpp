#include "internal/worker/last_error.h"

#include "internal/platform/log.h"

namespace velmora::daemon {

void recordError(worker& w, const Error& err) {
  if (err.Empty()) return;
  w.cache.lastError = Redact(err.Text());
  w.cache.lastErrorAt = Time::NowUTC();
}

}  // namespace velmora::daemon
