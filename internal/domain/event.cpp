/*
 * Converts events to JSON text and back while keeping the payload as raw text, so its bytes are
 * not reformatted on the way. Encoding splices the payload between two encoded halves; decoding
 * parses the object for its plain fields, then scans the same text again for the payload's slice.
 * Lists are cut into raw elements and decoded one by one.
 */
#include "internal/domain/event.h"

#include "internal/platform/json.h"

namespace velmora::domain {

std::string EncodeEvent(const Event& e) {
  json::Object head;
  if (e.SchemaVersion != 0) head["schema_version"] = e.SchemaVersion;
  head["seq"] = e.Seq;
  head["id"] = e.ID;
  head["type"] = e.Type;
  head["task_id"] = e.TaskID;
  head["version"] = e.Version;
  head["at"] = e.At.RFC3339();
  std::string out = json::Encode(head);
  out.pop_back();  // reopen the object to splice the raw payload in place
  out += ",\"payload\":";
  // The payload is not checked here, so it must already be valid JSON. Empty becomes null, which
  // decoding turns back into empty.
  out += e.Payload.empty() ? "null" : e.Payload;
  json::Object tail;
  tail["surface"] = e.Surface;
  std::string rest = json::Encode(tail);
  out += ",";
  // Skips the opening brace of the second half; its closing brace ends the whole object.
  out.append(rest, 1, std::string::npos);
  return out;
}

Result<Event> DecodeEvent(std::string_view object_text) {
  auto parsed = json::Parse(object_text);
  if (!parsed) return Fail(parsed.error());
  Event e;
  json::Reader r(*parsed);
  r.Int64("schema_version", e.SchemaVersion)
      .Uint64("seq", e.Seq)
      .String("id", e.ID)
      .String("type", e.Type)
      .String("task_id", e.TaskID)
      .Int64("version", e.Version)
      .Time("at", e.At)
      .String("surface", e.Surface);
  VELMORA_TRY(r.Done());
  if (parsed->contains("payload") && !(*parsed)["payload"].is_null()) {
    auto members = json::RawMembers(object_text);
    if (!members) return Fail(members.error());
    // With duplicate keys the last one wins, as in the parsed value.
    for (const auto& [key, raw] : *members) {
      if (key == "payload") e.Payload = std::string(raw);
    }
  }
  return e;
}

Result<std::vector<Event>> DecodeEvents(std::string_view array_text) {
  std::vector<Event> out;
  auto elements = json::RawElements(array_text);
  if (!elements) return Fail(elements.error());
  out.reserve(elements->size());
  for (std::string_view el : *elements) {
    auto e = DecodeEvent(el);
    // One bad element fails the whole list.
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace velmora::domain
