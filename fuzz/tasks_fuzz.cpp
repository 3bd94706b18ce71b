// The task list is read as it arrives, one task's text at a time, by a fast
// reader that must give what the strict one gives. For any answer, however
// it is cut into pieces on the way: the streamed list must be the list the
// whole answer holds, value or failure; each task the fast reader decodes,
// also into a record that held the task before it, must be what the strict
// reader decodes, error texts included; and every task must encode to text
// that decodes to the same task. The first input byte chooses the piece
// size, the rest is the answer's body; the body is also read as one task.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/domain/task.h"
#include "internal/federation/client.h"

namespace {

using velmora::Result;
using velmora::Status;
using velmora::domain::Task;
using velmora::domain::TaskDecoder;
namespace json = velmora::json;

Result<Task> Strict(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return velmora::Fail(v.error());
  return velmora::domain::DecodeTask(*v);
}

// The fast reader against the strict one, into reused.
void CheckDecoder(TaskDecoder& decoder, Task& reused, std::string_view text) {
  Result<Task> want = Strict(text);
  Status got = decoder.Decode(text, reused);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!want) {
    FUZZ_CHECK(got.error().Text() == want.error().Text());
    return;
  }
  FUZZ_CHECK(Identical(reused, *want));
  const std::string encoded = EncodeTask(reused);
  Task again;
  FUZZ_CHECK(decoder.Decode(encoded, again).has_value());
  FUZZ_CHECK(Identical(again, reused));
  FUZZ_CHECK(EncodeTask(again) == encoded);
}

struct Listing {
  Status status;
  std::vector<std::string> texts;
};

Listing List(const std::string& body, size_t piece) {
  velmora::federation::Client client;
  client.BaseURL = "http://coordinator";
  client.HTTP = std::make_shared<velmora::fuzz::AnsweringHttp>(body, piece);
  Listing out;
  out.status = client.EachTaskText(velmora::Context::Background(), [&out](std::string_view text) -> Status {
    out.texts.emplace_back(text);
    return velmora::Ok();
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Input in(data, size);
  const size_t piece = in.Byte() % 64 + 1;
  const std::string body(in.rest);

  Listing whole = List(body, 0);
  Listing streamed = List(body, piece);
  FUZZ_CHECK(whole.status.has_value() == streamed.status.has_value());
  FUZZ_CHECK(whole.texts == streamed.texts);
  if (!whole.status) FUZZ_CHECK(whole.status.error().Text() == streamed.status.error().Text());

  // The list as one parsed value, the way it was read before streaming.
  Result<std::vector<Task>> parsed = [&]() -> Result<std::vector<Task>> {
    auto v = json::ParseFirst(body);
    if (!v) return velmora::Fail(v.error());
    return velmora::domain::DecodeTasks(*v);
  }();
  std::vector<Task> decoded;
  bool all_decode = true;
  TaskDecoder decoder;
  Task reused;
  for (const std::string& text : whole.texts) {
    CheckDecoder(decoder, reused, text);
    auto t = Strict(text);
    if (!t) {
      all_decode = false;
      break;
    }
    decoded.push_back(std::move(*t));
  }
  const bool listed = whole.status.has_value() && all_decode;
  FUZZ_CHECK(listed == parsed.has_value());
  if (listed) {
    FUZZ_CHECK(decoded.size() == parsed->size());
    for (size_t i = 0; i < decoded.size(); ++i) FUZZ_CHECK(Identical(decoded[i], (*parsed)[i]));
  }

  CheckDecoder(decoder, reused, body);
  return 0;
}
