/*
 * Fills worker options with fixed test values and builds a worker that is handed out only once
 * registration succeeds.
 */
#include "testing/support/worker_wiring.h"

namespace velmora::testing {

daemon::workerOptions WorkerOptions(const std::string& coordinator_url, const std::string& state_path,
                                    const std::string& id) {
  daemon::workerOptions o;
  o.url = coordinator_url;
  o.workerID = id;
  o.token = "tok";
  o.harnessID = id;
  o.statePath = state_path;
  return o;
}

Result<daemon::worker> RegisteredWorker(const Context& ctx, const daemon::workerOptions& o) {
  daemon::worker w = daemon::NewWorker(o);
  // Sends the registration found in the settings NewWorker built, through the worker's own API
  // service.
  VELMORA_TRY(w.services.api.Register(ctx, w.settings.registration));
  return w;
}

}  // namespace velmora::testing
