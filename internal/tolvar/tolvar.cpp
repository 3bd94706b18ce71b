#include "internal/tolvar/tolvar.h"

#include <simdjson.h>

#include <string>
#include <utility>

#include "internal/platform/simdjson_read.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

const Error ErrProtocol = Error::Sentinel("tolvar protocol error");

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// The parser keeps buffers as large as the largest reply it read; after a
// larger one it starts afresh, so that one huge reply is not held for ever.
constexpr size_t kKeepParserBytes = size_t(1) << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that may continue a bare number or literal at the top level.
bool IsScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '+' || c == '-' || c == '.';
}

// Finds where the first JSON value of a growing buffer ends without
// rescanning what earlier reads already covered: it tracks nesting and
// strings only, and leaves the structural check to json::ValueEnd once a
// candidate end is found.
class ValueScanner {
 public:
  enum class State { kMore, kEnd, kInvalid };

  // Scans buf from where the last call stopped.
  State Scan(std::string_view buf) {
    for (; pos_ < buf.size(); ++pos_) {
      const char c = buf[pos_];
      if (!started_) {
        if (IsSpace(c)) continue;
        started_ = true;
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          scalar_ = true;
        } else {
          return State::kInvalid;
        }
        continue;
      }
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) return End(pos_ + 1);
        } else {
          pos_ = json::SkipPlainString(buf, pos_ + 1) - 1;
        }
        continue;
      }
      if (scalar_) {
        if (!IsScalarByte(c)) return End(pos_);
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return End(pos_ + 1);
      }
    }
    return State::kMore;
  }

  bool started() const { return started_; }
  bool scalar() const { return scalar_; }
  size_t end() const { return end_; }

 private:
  State End(size_t end) {
    end_ = end;
    return State::kEnd;
  }
  size_t pos_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool scalar_ = false;
};

// The last member named key, as raw text; nullopt when absent.
std::optional<std::string_view> LastMember(
    const std::vector<std::pair<std::string, std::string_view>>& members, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [name, raw] : members) {
    if (name == key) found = raw;
  }
  return found;
}

}  // namespace

std::string EncodeRequest(const Request& req) {
  std::string out = "{\"id\":";
  out += json::Encode(json::Value(req.ID));
  out += ",\"method\":";
  out += json::Encode(json::Value(req.Method));
  out += ",\"params\":";
  out += req.Params.is_null() ? std::string("{}") : json::Encode(req.Params);
  out += "}\n";
  return out;
}

Result<Response> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  // A bare null would decode as an empty success; no host means that.
  if (!v.is_object()) {
    return Fail(std::string("json: reply: want object, got ") + json::TypeName(v));
  }
  Response resp;
  json::Reader r(v);
  r.String("id", resp.ID);
  if (const json::Value* e = r.Member("error")) {
    ResponseError err;
    json::Reader er(*e);
    er.String("code", err.Code).String("message", err.Message);
    if (auto st = er.Done(); !st) {
      r.Fail("error", st.error());
    } else {
      resp.Error = std::move(err);
    }
  }
  VELMORA_TRY(r.Done());
  auto members = json::RawMembers(TrimSpace(text));
  if (!members) return Fail(members.error());
  if (auto raw = LastMember(*members, "result")) resp.Result = std::string(*raw);
  return resp;
}

Result<std::string> ReadValue(Conn& conn, size_t max_bytes) {
  std::string buf;
  ValueScanner scanner;
  // On the stack and left unset: a chunk allocated and zeroed per call cost
  // more than reading the few KiB a reply has.
  char chunk[64 * 1024];
  for (;;) {
    auto n = conn.ReadSome(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (!scanner.started()) return Fail("EOF");
      // A bare number or literal may end with the stream.
      if (scanner.scalar()) {
        auto end = json::ValueEnd(buf);
        if (end) return buf.substr(0, *end);
      }
      return Fail("unexpected EOF");
    }
    buf.append(chunk, *n);
    auto state = scanner.Scan(buf);
    if (state == ValueScanner::State::kMore) {
      if (buf.size() > max_bytes) {
        return Fail("tolvar: reply longer than " + std::to_string(max_bytes) + " bytes");
      }
      continue;
    }
    // kEnd or kInvalid: the structural check gives the exact end or the error.
    auto end = json::ValueEnd(buf);
    if (!end) return Fail(end.error());
    if (*end > max_bytes) {
      return Fail("tolvar: reply longer than " + std::to_string(max_bytes) + " bytes");
    }
    buf.resize(*end);
    return buf;
  }
}

bool IsTCPAddress(std::string_view path, std::string* host_port) {
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = path.substr(scheme + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    if (host_port) *host_port = std::string(rest);
    return true;
  }
  if (path.find(':') != std::string_view::npos && !path.starts_with('/')) {
    if (host_port) *host_port = std::string(path);
    return true;
  }
  return false;
}

struct Client::ReplyParser {
  std::mutex mu;
  simdjson::dom::parser json;
};

Client::Client(std::string path)
    : Path(std::move(path)), Timeout(kDefaultTimeout), parser_(std::make_unique<ReplyParser>()) {}

Client::~Client() = default;

std::unique_ptr<Client> New(std::string path) { return std::make_unique<Client>(std::move(path)); }

Result<std::unique_ptr<Conn>> Client::conn() {
  if (dial_) return dial_();
  std::string host_port;
  Result<Conn> c = IsTCPAddress(Path, &host_port) ? DialTCP(host_port, Timeout)
                                                  : DialUnix(Path, Timeout);
  if (!c) return Fail(c.error());
  return std::make_unique<Conn>(std::move(*c));
}

Result<std::string> Client::exchange(const Context& ctx, std::string_view method, const json::Value* params) {
  Request req;
  {
    // Only the counter is shared: each exchange has a connection of its own,
    // so one that waits (a prompt held until the agent is idle) holds up no
    // other.
    std::lock_guard<std::mutex> lock(mu_);
    req.ID = std::to_string(++next_);
  }
  req.Method = std::string(method);
  req.Params = (params != nullptr && !params->is_null()) ? *params : json::Value::object();

  auto c = conn();
  if (!c) return Fail(c.error());
  Conn& conn = **c;
  std::optional<Deadline> deadline = ctx.GetDeadline();
  if (!deadline && Timeout > Duration::zero()) deadline = Clock::now() + Timeout;
  conn.SetDeadline(deadline);

  VELMORA_TRY(conn.WriteAll(EncodeRequest(req)));
  return ReadValue(conn);
}

Status Client::decodeReply(std::string_view text, std::string* raw_result) {
  auto resp = DecodeResponse(text);
  if (!resp) return Fail(resp.error());
  if (resp->Error) {
    return Fail(WrapWith(ErrProtocol, ErrProtocol.Text() + ": " + resp->Error->Message));
  }
  if (raw_result != nullptr && !resp->Result.empty()) *raw_result = std::move(resp->Result);
  return Ok();
}

Status Client::Call(const Context& ctx, std::string_view method, const json::Value* params,
                    std::string* raw_result) {
  auto text = exchange(ctx, method, params);
  if (!text) return Fail(text.error());
  return decodeReply(*text, raw_result);
}

Status Client::CallRead(const Context& ctx, std::string_view method, const json::Value* params,
                        const ResultReader& read, std::string* raw_result, bool* read_fast) {
  *read_fast = false;
  auto text = exchange(ctx, method, params);
  if (!text) return Fail(text.error());
  // Only a reply DecodeResponse would take as a success is read here; the
  // decoding rules are its own (a repeated key reads as its last value).
  // Exchanges overlap; the parser is taken for the few microseconds a
  // reply's reading lasts.
  std::lock_guard<std::mutex> lock(parser_->mu);
  simdjson::dom::parser& parser = parser_->json;
  simdjson::dom::element reply;
  json::Node top;
  if (parser.parse(text->data(), text->size()).get(reply) == simdjson::SUCCESS && reply.is_object() &&
      json::ReadNode(reply, top)) {
    std::string_view id;
    json::Node error;
    if (json::GetString(top, "id", id) && json::GetNode(top, "error", error) && !error) {
      const std::optional<simdjson::dom::element> result = json::Member(top, "result");
      *read_fast = read(result ? &*result : nullptr);
    }
  }
  if (text->size() > kKeepParserBytes) parser = simdjson::dom::parser();
  if (*read_fast) return Ok();
  return decodeReply(*text, raw_result);
}

Status DecodeResult(std::string_view raw, json::Value* result) {
  if (result == nullptr || raw.empty()) return Ok();
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  *result = std::move(*v);
  return Ok();
}

Status Client::CallValue(const Context& ctx, std::string_view method, const json::Value* params,
                         json::Value* result) {
  std::string raw;
  VELMORA_TRY(Call(ctx, method, params, &raw));
  return DecodeResult(raw, result);
}

Result<PingResult> Client::Ping(const Context& ctx) {
  std::string raw;
  VELMORA_TRY(Call(ctx, kPing, nullptr, &raw));
  PingResult out;
  if (raw.empty() || raw == "null") return out;
  auto members = json::RawMembers(raw);
  if (!members) return Fail(members.error());
  if (auto p = LastMember(*members, "protocol")) out.Protocol = std::string(*p);
  if (auto v = LastMember(*members, "version")) out.Version = std::string(*v);
  return out;
}

Status Client::CheckProtocol(const Context& ctx, std::string_view want) {
  auto ping = Ping(ctx);
  if (!ping) return Fail(ping.error());
  if (want.empty()) return Ok();
  // Read as a JSON string when it is one, else keep the raw text: 17 and
  // "17" both become 17; null reads as an empty string.
  std::string got = ping->Protocol;
  if (!got.empty()) {
    auto v = json::Parse(got);
    if (v && v->is_string()) {
      got = v->get<std::string>();
    } else if (v && v->is_null()) {
      got.clear();
    }
  }
  if (got != want) {
    return Fail(WrapWith(ErrProtocol, ErrProtocol.Text() + ": want " + std::string(want) +
                                          ", got " + got));
  }
  return Ok();
}

std::string Client::RootPane(const std::string& worktree) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = panes_.find(worktree);
  return it == panes_.end() ? std::string() : it->second;
}

void Client::RecordRootPane(const std::string& worktree, const std::string& pane_id) {
  std::lock_guard<std::mutex> lock(mu_);
  panes_[worktree] = pane_id;
}

void Client::BindAgent(const std::string& pane_id, const std::string& agent_name) {
  if (pane_id.empty() || agent_name.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  agents_[pane_id] = agent_name;
}

std::string Client::BoundAgent(const std::string& pane_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = agents_.find(pane_id);
  return it == agents_.end() ? std::string() : it->second;
}

}  // namespace velmora::tolvar
