// The agent host's side of the protocol: serve a socket, read one request
// from a connection, take it apart, and frame the reply. Shared by every
// agent host of this project (the tmux host and the test double), so that
// they listen, read and answer alike. The functions are safe across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/socket.h"

namespace velmora::tolvar {

// Requests longer than this are refused before they are parsed.
inline constexpr size_t kMaxRequestBytes = size_t(16) << 20;
// How long writing a reply may take: a write is bounded only by its deadline,
// so a client that stays connected without reading holds Stop this long.
inline constexpr auto kReplyWriteWindow = std::chrono::seconds(5);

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

// What a host does with one request read from a connection: answer it on
// conn, or not at all; the connection closes when it returns. ctx ends when
// the server stops, and so should any wait inside.
using RequestHandler = std::function<void(const Context& ctx, Conn& conn, const std::string& raw)>;

// Serves a listening socket from its own threads: an accept loop, and per
// connection one thread that reads one request (ReadRequest, for up to 30
// seconds) and hands it to the handler. Listen once; members are safe to
// call from any thread.
class RequestServer {
 public:
  RequestServer();
  ~RequestServer();  // Stop()
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // On a Unix socket at path (a stale socket file is replaced; a live one is
  // not), made the owner's alone (0600) whatever the umask. Only peers of
  // this process's own user are answered: any other is closed unanswered,
  // and the first such refusal is logged. max_connections > 0: a connection
  // beyond that many being served gets a "busy" error reply ("too many
  // connections") and is closed.
  [[nodiscard]] Status ListenUnix(const std::string& path, RequestHandler handler, size_t max_connections = 0);
  // On 127.0.0.1 with a free port; address() is "127.0.0.1:PORT".
  [[nodiscard]] Status ListenLoopback(RequestHandler handler);

  // The socket path or host:port; "" until listening.
  const std::string& address() const { return address_; }
  // Live from construction until Stop; what the handler is given.
  const Context& context() const { return ctx_; }

  // Ends the context, waits for the accept loop and every connection's
  // handler, closes the socket and removes the socket file. Idempotent.
  void Stop();

 private:
  struct ConnEntry;
  void Serve(FileHandle listener, RequestHandler handler, size_t max_connections);
  bool Admit(const Conn& conn);
  void AcceptLoop();
  void ServeOne(ConnEntry* entry);

  std::string address_;
  std::string socket_path_;  // removed on Stop
  FileHandle listen_fd_;
  RequestHandler handler_;
  size_t max_connections_ = 0;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
  bool own_user_only_ = false;  // a Unix socket: peers are checked
  bool refusal_logged_ = false;  // accept thread only

  std::mutex conns_mu_;
  std::list<ConnEntry> conns_;
};

}  // namespace velmora::tolvar
