// The one way a worker record is put together from what start-up settled:
// the coordinator client with its HTTP client, the agent host client, the
// settings and the registration. The process entry and the tests' wiring
// both use it, so that a field added to the record is wired in one place.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/platform/http.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

struct workerOptions {
  std::string url;  // the coordinator's base URL
  std::string workerID;
  std::string token;
  std::string admitToken;
  std::string harnessID;
  std::string harness;
  std::map<std::string, projectConfig> projects;
  std::string statePath;
  double hard = 0.75;
  Duration handoffWait = kDefaultHandoffWait;
  std::string contextWindow;
  Duration gateTimeout = kDefaultGateTimeout;
  bool keepWorktrees = false;
  std::string address;
  std::vector<std::string> supportedProjects;
  HttpLimits limits;
  tolvar::Client* tolvar = nullptr;  // not owned
  std::shared_ptr<metrics::WorkerMetrics> metrics;  // null: none kept
};

// A worker with nothing loaded and nothing contacted: the state file is read
// by load(), the registration sent by the caller.
worker NewWorker(const workerOptions& o);

}  // namespace velmora::daemon
