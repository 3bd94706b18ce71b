// The agent host's side of one exchange: read one request from a
// connection, take it apart, and frame the reply. Shared by every agent host
// of this project (the tmux host and the test double), so that they read
// and answer alike. Plain functions; safe across threads.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/socket.h"

namespace velmora::tolvar {

// Requests longer than this are refused before they are parsed.
inline constexpr size_t kMaxRequestBytes = size_t(16) << 20;

// Reads one request: up to a newline or a complete JSON value, whichever
// comes first. Waits in short slices so that the end of ctx is seen at once,
// for at most `window` in all. Fails with "EOF" when the peer closes before
// sending anything, "request too long", the context's error, or the read's.
[[nodiscard]] Result<std::string> ReadRequest(const Context& ctx, Conn& conn, Duration window);

// A request taken apart. id_json is the exact JSON of "id" ("\"\"" when
// absent), so that the reply can echo it whatever its type; params is the
// value of "params" (an empty object when absent), not checked further.
struct IncomingRequest {
  std::string id_json = "\"\"";
  std::string method;
  json::Value params = json::Value::object();
};

// Fails with "request is not a JSON object" when raw does not start with one.
[[nodiscard]] Result<IncomingRequest> ParseRequest(std::string_view raw);

// {"id":<id_json>,"error":{"code":...,"message":...}} and a newline.
std::string ErrorReply(const std::string& id_json, const std::string& code, const std::string& message);
// {"id":<id_json>,"result":<result>} and a newline.
std::string ResultReply(const std::string& id_json, const json::Value& result);

}  // namespace velmora::tolvar
