// The task record shared with the coordinator, with its state, lease and
// estimate, and the JSON codec that both the coordinator API and the worker
// state file use. Plain values; safe to copy across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"

namespace velmora::domain {

// Lifecycle state at the coordinator. Only "leased" is ever tested.
using TaskState = std::string;
inline constexpr const char* kTaskStateLeased = "leased";

struct Estimate {
  double Value = 0;
  std::string Who;
  double Confidence = 0;
};

// The coordinator's record of who holds a task.
struct Lease {
  std::string HarnessID;
  Time Until;
};

struct Task {
  std::string ID;
  std::string Source;
  std::string ExternalID;
  std::string Project;
  std::vector<std::string> Capability;
  std::string Parent;
  int64_t InherentPriority = 0;
  std::optional<Time> Due;
  std::optional<domain::Estimate> Estimate;
  TaskState State;
  std::optional<domain::Lease> Lease;
  std::string HandoffRef;
  int64_t Version = 0;
  std::string Title;
  std::string Description;
  std::vector<std::string> Acceptance;
  std::string QualityGate;
  std::string Blocker;
  Time BlockedAt;
  std::string LastPaneID;
  std::string LastHarness;  // "last_harness_id" on the wire
  std::string PaneState;
};

json::Object EncodeTask(const Task& t);
// Strict: a member of the wrong type fails the whole record.
[[nodiscard]] Result<Task> DecodeTask(const json::Value& v);
// A JSON array of tasks (null gives none).
[[nodiscard]] Result<std::vector<Task>> DecodeTasks(const json::Value& v);

json::Object EncodeLease(const Lease& l);
[[nodiscard]] Result<Lease> DecodeLease(const json::Value& v);

}  // namespace velmora::domain
