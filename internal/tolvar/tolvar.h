// The agent host client. The agent host ("tolvar") is a local service that
// owns terminal panes, the harness agents running in them and their
// keystrokes; this client talks to it one request per connection: connect,
// write one JSON request line, read one JSON reply, close. A Client is shared
// by everything in the process that talks to the agent host; its mutex
// serialises whole exchanges, so it is safe across threads (exchanges never
// overlap). It also keeps two small in-memory maps that the pane and agent
// operations fill as they work: the root pane of each worktree and the agent
// bound to each pane.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/socket.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace velmora::tolvar {

// "tolvar protocol error": wrapped by every error reply of the agent host,
// so callers can tell a refused request from a failed exchange.
extern const Error ErrProtocol;

// The protocol this worker speaks.
inline constexpr std::string_view kProtocol = "17";

// Replies longer than this fail the exchange, so a host that streams without
// end cannot exhaust memory.
inline constexpr size_t kMaxReplyBytes = size_t(16) << 20;

// The message sent: {"id":...,"method":...,"params":...}.
struct Request {
  std::string ID;
  std::string Method;
  json::Value Params;  // an object
};

struct ResponseError {
  std::string Code;
  std::string Message;
};

// The message received. Result is the exact JSON text of "result" ("" when
// the member is absent), decoded only once the caller's shape is known.
struct Response {
  std::string ID;
  std::string Result;
  std::optional<ResponseError> Error;  // absent or null: success
};

// The reply of ping; both members keep their raw JSON text ("17" or "\"17\"",
// "" when absent) because hosts send either a number or a string.
struct PingResult {
  std::string Protocol;
  std::string Version;
};

// Encodes a request as one line: keys in the order id, method, params;
// params keys in lexical order; <, >, & escaped.
std::string EncodeRequest(const Request& req);

// Strictly decodes one reply value: "id" must be a string, "error" null or
// an object with string "code" and "message". The reply must be an object.
[[nodiscard]] Result<Response> DecodeResponse(std::string_view text);

// Reads exactly one JSON value from conn (no newline needed; nothing after
// it is consumed beyond what the last read returned). Fails with "EOF" when
// the peer closes before sending anything, "unexpected EOF" when it closes
// mid-value, and when the value grows past max_bytes.
[[nodiscard]] Result<std::string> ReadValue(Conn& conn, size_t max_bytes = kMaxReplyBytes);

// Decodes the exact text of a "result" member into *result ("" leaves it as
// it is), as Call's callers do once the reply is taken.
[[nodiscard]] Status DecodeResult(std::string_view raw, json::Value* result);

// Supplies the connection for one exchange instead of the address rules.
using DialFunc = std::function<Result<std::unique_ptr<Conn>>()>;

class Client {
 public:
  // A client for the agent host at path, with Timeout 10 s.
  explicit Client(std::string path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Address: a Unix socket path, host:port, or an address with "://" (TCP).
  std::string Path;
  // Bound on connecting and, when the caller's context has no deadline, on
  // one exchange. Zero or negative: no bound.
  Duration Timeout;

  // Replaces the address rules (tests). Not to be called while exchanges run.
  void SetDial(DialFunc dial) { dial_ = std::move(dial); }

  // One exchange: sends method with params (nullptr or null: an empty
  // object) and reads one reply. On success *raw_result, when given,
  // receives the exact text of "result"; it is left untouched when the reply
  // has none. An error reply fails with "tolvar protocol error: <message>"
  // wrapping ErrProtocol; transport and decoding failures do not wrap it.
  // The context is consulted only for its deadline (else now + Timeout).
  [[nodiscard]] Status Call(const Context& ctx, std::string_view method,
                            const json::Value* params, std::string* raw_result = nullptr);

  // Call, then parses the result text into *result when the reply has one
  // (a parse failure is the call's error); a missing result leaves it as is.
  [[nodiscard]] Status CallValue(const Context& ctx, std::string_view method,
                                 const json::Value* params, json::Value* result);

  // Takes a success reply's result as simdjson read it (nullptr when the
  // reply has none, or null); false when it is not of the shape wanted.
  using ResultReader = std::function<bool(const simdjson::dom::element* result)>;

  // Call for the replies read on every pass (pane.get, pane.read), which
  // would otherwise be parsed twice into generic values: a success reply is
  // parsed once, with simdjson, and its result given to read, and *read_fast
  // is set. Any other reply (an error reply, text simdjson refuses, a result
  // read declines) goes the way of Call, *raw_result filled as Call fills it,
  // for the caller's strict reading. The outcome is Call's either way.
  [[nodiscard]] Status CallRead(const Context& ctx, std::string_view method, const json::Value* params,
                                const ResultReader& read, std::string* raw_result, bool* read_fast);

  // ping with no parameters, its members kept as raw text.
  [[nodiscard]] Result<PingResult> Ping(const Context& ctx);

  // Pings and compares the announced protocol with want (skipped when want
  // is empty). 17 and "17" both read as 17; a mismatch fails with
  // "tolvar protocol error: want <want>, got <text>" wrapping ErrProtocol.
  [[nodiscard]] Status CheckProtocol(const Context& ctx, std::string_view want);

  // Root pane recorded for a worktree; "" when none.
  std::string RootPane(const std::string& worktree) const;
  // Records (or replaces) the root pane of a worktree.
  void RecordRootPane(const std::string& worktree, const std::string& pane_id);
  // Binds an agent name to a pane, replacing an earlier binding; does nothing
  // when either is empty.
  void BindAgent(const std::string& pane_id, const std::string& agent_name);
  // Agent bound to a pane; "" when none.
  std::string BoundAgent(const std::string& pane_id) const;

 private:
  // Opens the connection for one exchange.
  Result<std::unique_ptr<Conn>> conn();
  // One exchange: the reply's exact text.
  Result<std::string> exchange(const Context& ctx, std::string_view method, const json::Value* params);
  // What Call makes of a reply's text.
  static Status decodeReply(std::string_view text, std::string* raw_result);

  struct ReplyParser;

  DialFunc dial_;
  std::unique_ptr<ReplyParser> parser_;  // CallRead's, with its own mutex
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::string> panes_;   // worktree path -> root pane ID
  std::map<std::string, std::string> agents_;  // pane ID -> agent name
};

// A client for the agent host at path, with Timeout 10 s.
std::unique_ptr<Client> New(std::string path);

// The network for an address: true for TCP (contains "://", or contains ":"
// and does not begin with "/"), false for a Unix socket. For TCP, *host_port
// receives the host:port to dial (a scheme and any path stripped).
bool IsTCPAddress(std::string_view path, std::string* host_port = nullptr);

}  // namespace velmora::tolvar
