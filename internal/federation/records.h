// Records the worker exchanges with the coordinator besides the domain
// records: its registration, the heartbeat health report, pane captures and
// remote control commands, with their JSON codecs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"

namespace velmora::federation {

struct WorkerHealth {
  std::string TolvarStatus;  // "unknown", "reachable", "unreachable"
  Time CheckedAt;
  std::string ActiveTask;
  std::string ActivePane;
  std::string LastError;
  Time ErrorAt;
};

// What a worker registers as. LastSeen, Online, Health and Token are the
// coordinator's view and are never sent.
struct Worker {
  std::string ID;
  std::string Address;
  int64_t Capacity = 0;
  std::vector<std::string> SupportedProjects;
  buildinfo::Info Build;
  Time LastSeen;
  bool Online = false;
  WorkerHealth Health;
  std::string Token;
};

struct Capture {
  std::string TaskID;
  std::string PaneID;
  std::string Text;
  uint64_t Revision = 0;
  Time At;
};

struct Command {
  std::string ID;
  std::string TaskID;
  std::string Kind;
  std::string PaneID;
  uint64_t CaptureRevision = 0;
  Time CreatedAt;
  std::string Status;
  std::string Error;
};

json::Object EncodeWorkerHealth(const WorkerHealth& h);
json::Object EncodeCapture(const Capture& c);
[[nodiscard]] Result<Capture> DecodeCapture(const json::Value& v);
json::Object EncodeCommand(const Command& c);
[[nodiscard]] Result<Command> DecodeCommand(const json::Value& v);

}  // namespace velmora::federation
