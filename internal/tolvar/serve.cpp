#include "internal/tolvar/serve.h"

#include <algorithm>
#include <chrono>

namespace velmora::tolvar {

namespace {
constexpr auto kReadSlice = std::chrono::milliseconds(20);
}  // namespace

Result<std::string> ReadRequest(const Context& ctx, Conn& conn, Duration window) {
  std::string buf;
  std::string chunk(4096, '\0');
  const Deadline until = Clock::now() + window;
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    conn.SetDeadline(std::min(until, Clock::now() + kReadSlice));
    auto n = conn.ReadSome(chunk.data(), chunk.size());
    if (!n && IsError(n.error(), ErrIOTimeout) && Clock::now() < until) continue;
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (buf.empty()) return Fail("EOF");
      return buf;
    }
    buf.append(chunk.data(), *n);
    if (buf.find('\n') != std::string::npos || json::ValueEnd(buf)) return buf;
    if (buf.size() > kMaxRequestBytes) return Fail("request too long");
  }
}

Result<IncomingRequest> ParseRequest(std::string_view raw) {
  auto parsed = json::ParseFirst(raw);
  if (!parsed || !parsed->is_object()) return Fail("request is not a JSON object");
  IncomingRequest req;
  if (auto it = parsed->find("id"); it != parsed->end()) req.id_json = json::Encode(*it);
  if (auto it = parsed->find("method"); it != parsed->end() && it->is_string()) {
    req.method = it->get<std::string>();
  }
  if (auto it = parsed->find("params"); it != parsed->end()) req.params = *it;
  return req;
}

std::string ErrorReply(const std::string& id_json, const std::string& code, const std::string& message) {
  json::Value err = {{"code", code}, {"message", message}};
  return "{\"id\":" + id_json + ",\"error\":" + json::Encode(err) + "}\n";
}

std::string ResultReply(const std::string& id_json, const json::Value& result) {
  return "{\"id\":" + id_json + ",\"result\":" + json::Encode(result) + "}\n";
}

}  // namespace velmora::tolvar
