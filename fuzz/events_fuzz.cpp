// The event feed is whatever the coordinator answers. Reading it must never
// crash; every record of the list is either taken in or listed as skipped;
// and every event taken in encodes to text that decodes to the same event
// and to the same text again. The input is the answer's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/domain/event.h"
#include "internal/federation/client.h"

namespace {

using velmora::domain::DecodeEvent;
using velmora::domain::EncodeEvent;
using velmora::domain::Event;
namespace json = velmora::json;

bool Same(const Event& a, const Event& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Seq == b.Seq && a.ID == b.ID && a.Type == b.Type &&
         a.TaskID == b.TaskID && a.Version == b.Version && velmora::fuzz::SameTime(a.At, b.At) &&
         a.Payload == b.Payload && a.Surface == b.Surface;
}

void CheckRoundTrip(const Event& e) {
  const std::string text = EncodeEvent(e);
  auto again = DecodeEvent(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Same(e, *again));
  FUZZ_CHECK(EncodeEvent(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  velmora::federation::Client client;
  client.BaseURL = "http://coordinator";
  client.HTTP = std::make_shared<velmora::fuzz::AnsweringHttp>(body, 0);
  auto answer = client.Events(velmora::Context::Background(), 0);
  if (answer) {
    for (const Event& e : answer->events) CheckRoundTrip(e);
    // Nothing of the list is lost: a record is an event or a skipped one.
    auto parsed = json::ParseFirst(body);
    FUZZ_CHECK(parsed.has_value());
    size_t listed = 0;
    if (parsed->is_object() && parsed->contains("events") && (*parsed)["events"].is_array()) {
      listed = (*parsed)["events"].size();
    }
    FUZZ_CHECK(answer->events.size() + answer->skipped.size() == listed);
    for (const auto& bad : answer->skipped) FUZZ_CHECK(!bad.error.Empty());
  }

  // The bare list, as the feed's records are decoded elsewhere.
  auto events = velmora::domain::DecodeEvents(body);
  if (events) {
    for (const Event& e : *events) CheckRoundTrip(e);
  }
  return 0;
}
