// One entry of the coordinator's ordered event feed. The payload is kept as
// the exact JSON text received, so that unknown members survive and each
// event type decodes only what it reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timefmt.h"

namespace velmora::domain {

inline constexpr int64_t CurrentEventSchema = 2;

inline constexpr const char* kTaskCreated = "TaskCreated";
inline constexpr const char* kTaskLeased = "TaskLeased";
inline constexpr const char* kTaskLeaseRenewed = "TaskLeaseRenewed";
inline constexpr const char* kTaskCompleted = "TaskCompleted";
inline constexpr const char* kTaskReleased = "TaskReleased";
inline constexpr const char* kTaskFailed = "TaskFailed";
inline constexpr const char* kTaskBlocked = "TaskBlocked";

struct Event {
  int64_t SchemaVersion = 0;
  uint64_t Seq = 0;
  std::string ID;
  std::string Type;
  std::string TaskID;
  int64_t Version = 0;
  Time At;
  std::string Payload;  // exact JSON text; empty when absent or null
  std::string Surface;
};

// The event's JSON object; the payload is written as received ("null" when absent).
std::string EncodeEvent(const Event& e);
// Decodes one event object from its exact text.
[[nodiscard]] Result<Event> DecodeEvent(std::string_view object_text);
// Decodes a JSON array of events from its exact text (null gives none).
[[nodiscard]] Result<std::vector<Event>> DecodeEvents(std::string_view array_text);

}  // namespace velmora::domain
