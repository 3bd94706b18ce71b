// The coordinator's other answers a worker decodes: the pending commands,
// a published capture and the reference of a stored artifact. None may
// crash the worker; a command list keeps every record, taken in or skipped
// in list order; commands and captures taken in encode to text that decodes
// to the same record and the same text again; a stored artifact always has
// a reference. The input is the body of every answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/federation/client.h"
#include "internal/platform/text.h"

namespace {

using velmora::Time;
using velmora::fuzz::SameTime;
using velmora::federation::Capture;
using velmora::federation::Command;
namespace json = velmora::json;

json::Value Reparse(const json::Object& o) {
  auto v = json::Parse(json::Encode(o));
  FUZZ_CHECK(v.has_value());
  return *v;
}

void CheckCommand(const Command& c) {
  const std::string text = json::Encode(velmora::federation::EncodeCommand(c));
  auto again = velmora::federation::DecodeCommand(Reparse(velmora::federation::EncodeCommand(c)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ID == c.ID && again->TaskID == c.TaskID && again->Kind == c.Kind && again->PaneID == c.PaneID &&
        again->CaptureRevision == c.CaptureRevision && SameTime(again->CreatedAt, c.CreatedAt) &&
        again->Status == c.Status && again->Error == c.Error);
  FUZZ_CHECK(json::Encode(velmora::federation::EncodeCommand(*again)) == text);
}

void CheckCapture(const Capture& c) {
  const std::string text = json::Encode(velmora::federation::EncodeCapture(c));
  auto again = velmora::federation::DecodeCapture(Reparse(velmora::federation::EncodeCapture(c)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->TaskID == c.TaskID && again->PaneID == c.PaneID && again->Text == c.Text &&
        again->Revision == c.Revision && SameTime(again->At, c.At));
  FUZZ_CHECK(json::Encode(velmora::federation::EncodeCapture(*again)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const velmora::Context ctx = velmora::Context::Background();
  velmora::federation::Client client;
  client.BaseURL = "http://coordinator";
  client.HTTP = std::make_shared<velmora::fuzz::AnsweringHttp>(body, 0);

  if (auto list = client.Commands(ctx)) {
    auto parsed = json::ParseFirst(body);
    FUZZ_CHECK(parsed.has_value());
    const size_t listed = parsed->is_array() ? parsed->size() : 0;
    FUZZ_CHECK(list->commands.size() + list->skipped.size() == listed);
    size_t next = 0;
    for (const auto& bad : list->skipped) {
      FUZZ_CHECK(bad.index >= next && bad.index < listed && !bad.error.Empty());
      next = bad.index + 1;
    }
    for (const Command& c : list->commands) CheckCommand(c);
  }

  if (auto capture = client.PublishCapture(ctx, Capture{"t", "p", "text", 1, Time()})) CheckCapture(*capture);

  if (auto ref = client.PutArtifact(ctx, "bytes")) FUZZ_CHECK(!velmora::TrimSpace(*ref).empty());
  return 0;
}
