// The task record shared with the coordinator, with its state, lease and
// estimate, and the JSON codec that both the coordinator API and the worker
// state file use. Plain values; safe to copy across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  bool operator==(const Estimate&) const = default;
};

// The coordinator's record of who holds a task.
struct Lease {
  std::string HarnessID;
  Time Until;
  bool operator==(const Lease&) const = default;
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

  // Times compare as instants here; Identical also compares their offsets.
  bool operator==(const Task&) const = default;
};

// Whether a and b are the same record, down to the zone offsets of their
// times: what a cache must know to tell that nothing changed.
bool Identical(const Task& a, const Task& b);

// The task's JSON text, compact, keys in field order.
std::string EncodeTask(const Task& t);
// Appends EncodeTask(t) to out, without building anything in between (the
// state file writes every cached task).
void AppendTask(std::string& out, const Task& t);
// Strict: a member of the wrong type fails the whole record.
[[nodiscard]] Result<Task> DecodeTask(const json::Value& v);
// A JSON array of tasks (null gives none).
[[nodiscard]] Result<std::vector<Task>> DecodeTasks(const json::Value& v);

// Decodes task texts one after another (a task list, the state file) with
// simdjson, giving what Parse and DecodeTask give, value or error, for every
// text: a text the fast reader does not take as it is
// (invalid UTF-8, a surrogate escape, a repeated key, a value of an
// unexpected type) goes the slow way. Keeps a parser between calls; not
// thread-safe.
class TaskDecoder {
 public:
  TaskDecoder();
  ~TaskDecoder();
  TaskDecoder(const TaskDecoder&) = delete;
  TaskDecoder& operator=(const TaskDecoder&) = delete;

  // The task that text (exactly one JSON value) holds.
  [[nodiscard]] Result<Task> Decode(std::string_view text);
  // The same into out, which may hold an earlier task and keeps its string
  // buffers where it can; on failure out holds no particular task.
  [[nodiscard]] Status Decode(std::string_view text, Task& out);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

json::Object EncodeLease(const Lease& l);
[[nodiscard]] Result<Lease> DecodeLease(const json::Value& v);

}  // namespace velmora::domain
