/*
 * Copies the start-up options into a fresh worker record and builds its HTTP client; what is not
 * assigned here, such as the runner and the clock, keeps its declared default.
 */
#include "internal/worker/wiring.h"

#include "internal/buildinfo/buildinfo.h"

namespace velmora::daemon {

worker NewWorker(const workerOptions& o) {
  worker w;
  w.services.api.BaseURL = o.url;
  w.services.api.WorkerID = o.workerID;
  w.services.api.Token = o.token;
  w.services.api.AdmitToken = o.admitToken;
  w.services.api.HTTP = std::shared_ptr<HttpClient>(NewCurlHttpClient(o.limits));
  // Captures a copy of the limits, since o may be gone when a step calls this; each call builds a
  // separate client.
  w.services.stepHTTP = [limits = o.limits] { return std::shared_ptr<HttpClient>(NewCurlHttpClient(limits)); };
  w.services.tolvar = o.tolvar;
  w.services.metrics = o.metrics;
  if (o.metrics) {
    // Holds its own shared reference, so the metrics live as long as this callback.
    w.services.api.OnRequest = [m = o.metrics](std::string_view route, Duration took, bool failed) {
      m->CoordinatorRequest(route, took, failed);
    };
  }
  w.settings.harnessID = o.harnessID;
  w.settings.harness = o.harness;
  w.settings.projects = o.projects;
  w.settings.statePath = o.statePath;
  w.settings.hard = o.hard;
  w.settings.handoffWait = o.handoffWait;
  w.settings.contextWindow = o.contextWindow;
  w.settings.gateTimeout = o.gateTimeout;
  w.settings.keepWorktrees = o.keepWorktrees;
  // Must match the ID given to the API client above.
  w.settings.registration.ID = o.workerID;
  w.settings.registration.Address = o.address;
  w.settings.registration.Capacity = 1;
  w.settings.registration.SupportedProjects = o.supportedProjects;
  w.settings.registration.Build = buildinfo::Current();
  return w;
}

}  // namespace velmora::daemon
