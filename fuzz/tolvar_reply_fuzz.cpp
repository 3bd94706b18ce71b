// Agent host replies are whatever comes back on the socket. Reading one must
// never crash and must not depend on how the bytes arrive: the value read is
// exactly the first JSON value of the stream, the same in one read or many,
// and a bound only ever refuses, never changes, what is read. A reply that
// decodes, framed again the way the agent host frames it, decodes to the
// same reply. The calls built on the exchange (ping, the protocol check)
// must take any reply. The first input byte chooses the read size, the
// second the bound; the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/tolvar/serve.h"
#include "internal/tolvar/tolvar.h"

namespace {

using velmora::Result;
using velmora::fuzz::ScriptedConn;
namespace json = velmora::json;
namespace tolvar = velmora::tolvar;

Result<std::string> Read(const std::string& reply, size_t piece, size_t bound) {
  ScriptedConn conn(reply, piece);
  return tolvar::ReadValue(conn, bound);
}

void CheckReframed(const tolvar::Response& r) {
  const std::string id = json::Encode(json::Value(r.ID));
  if (r.Error) {
    auto again = tolvar::DecodeResponse(tolvar::ErrorReply(id, r.Error->Code, r.Error->Message));
    FUZZ_CHECK(again.has_value() && again->ID == r.ID && again->Error.has_value());
    FUZZ_CHECK(again->Error->Code == r.Error->Code && again->Error->Message == r.Error->Message);
    return;
  }
  if (r.Result.empty()) return;  // no result to frame
  auto result = json::Parse(r.Result);
  FUZZ_CHECK(result.has_value());
  auto again = tolvar::DecodeResponse(tolvar::ResultReply(id, *result));
  FUZZ_CHECK(again.has_value() && again->ID == r.ID && !again->Error.has_value());
  auto result_again = json::Parse(again->Result);
  FUZZ_CHECK(result_again.has_value() && *result_again == *result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Input in(data, size);
  const size_t piece = in.Byte() % 32 + 1;
  const uint8_t bound_byte = in.Byte();
  const std::string reply(in.rest);

  auto whole = Read(reply, 0, tolvar::kMaxReplyBytes);
  auto pieces = Read(reply, piece, tolvar::kMaxReplyBytes);
  FUZZ_CHECK(whole.has_value() == pieces.has_value());
  if (whole) {
    FUZZ_CHECK(*whole == *pieces);
    FUZZ_CHECK(reply.starts_with(*whole));
    auto end = json::ValueEnd(*whole);
    FUZZ_CHECK(end.has_value() && *end == whole->size());
  } else {
    FUZZ_CHECK(whole.error().Text() == pieces.error().Text());
  }
  const size_t bound = bound_byte < 128 ? bound_byte : tolvar::kMaxReplyBytes;
  if (auto bounded = Read(reply, piece, bound)) FUZZ_CHECK(whole && *bounded == *whole && bounded->size() <= bound);

  if (whole) {
    if (auto r = tolvar::DecodeResponse(*whole)) CheckReframed(*r);
  }
  if (auto r = tolvar::DecodeResponse(reply)) CheckReframed(*r);

  tolvar::Client client("fuzz.sock");
  client.SetDial([&]() -> Result<std::unique_ptr<velmora::Conn>> {
    return std::make_unique<ScriptedConn>(reply, piece);
  });
  const velmora::Context ctx = velmora::Context::Background();
  std::string raw;
  if (client.Call(ctx, "ping", nullptr, &raw)) FUZZ_CHECK(!whole || whole->find(raw) != std::string::npos);
  (void)client.Ping(ctx);
  (void)client.CheckProtocol(ctx, tolvar::kProtocol);
  return 0;
}
