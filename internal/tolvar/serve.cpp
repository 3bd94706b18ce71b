/*
 * Accepts connections on one thread and serves each admitted one on a thread of its own. Both
 * Listen methods open a socket and pass it to Serve, which starts AcceptLoop; that loop checks the
 * peer, clears finished entries and starts ServeOne, which reads one request and gives its raw
 * text to the handler. Handlers can use ParseRequest and the reply functions to answer. Cancelling
 * ctx_ is what ends the threads, and conns_mu_ guards the entries the accept and serving threads
 * share.
 */
#include "internal/tolvar/serve.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/platform/log.h"

namespace velmora::tolvar {

namespace {
constexpr auto kReadSlice = std::chrono::milliseconds(20);
constexpr auto kReadWindow = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// Short because the busy reply is written on the accept thread with conns_mu_ held: meanwhile
// nothing is accepted and no serving thread can finish.
constexpr auto kBusyWriteWindow = std::chrono::milliseconds(100);
}  // namespace

Result<std::string> ReadRequest(const Context& ctx, Conn& conn, Duration window) {
  std::string buf;
  std::string chunk(4096, '\0');
  const Deadline until = Clock::now() + window;
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    // Each read gets a slice or what is left of the window, whichever is less: with 5 ms left, it
    // waits 5 ms.
    conn.SetDeadline(std::min(until, Clock::now() + kReadSlice));
    auto n = conn.ReadSome(chunk.data(), chunk.size());
    // A timeout inside the window only means that a slice ended; once the window is over, the same
    // error is returned.
    if (!n && IsError(n.error(), ErrIOTimeout) && Clock::now() < until) continue;
    if (!n) return Fail(n.error());
    // Zero bytes mean the peer closed. Text received so far is returned even if incomplete, and
    // parsing decides whether it is usable.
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
  // A missing or non-string method is no failure here; it stays empty for the handler to deal
  // with.
  if (auto it = parsed->find("method"); it != parsed->end() && it->is_string()) {
    req.method = it->get<std::string>();
  }
  if (auto it = parsed->find("params"); it != parsed->end()) req.params = *it;
  return req;
}

// id_json is inserted as it stands, so it must already be valid JSON: 7 gives {"id":7,...}, and a
// string needs its quotes.
std::string ErrorReply(const std::string& id_json, const std::string& code, const std::string& message) {
  json::Value err = {{"code", code}, {"message", message}};
  return "{\"id\":" + id_json + ",\"error\":" + json::Encode(err) + "}\n";
}

std::string ResultReply(const std::string& id_json, const json::Value& result) {
  return "{\"id\":" + id_json + ",\"result\":" + json::Encode(result) + "}\n";
}

struct RequestServer::ConnEntry {
  std::thread thread;
  std::unique_ptr<Conn> conn;
  bool done = false;
};

RequestServer::RequestServer() {
  // Made here rather than in Listen, so that a host may hand the context to
  // its own calls before its handler first runs.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

RequestServer::~RequestServer() { Stop(); }

Status RequestServer::ListenUnix(const std::string& path, RequestHandler handler, size_t max_connections) {
  auto fd = velmora::ListenUnix(path);
  if (!fd) return Fail(fd.error());
  address_ = path;
  socket_path_ = path;
  // Set before Serve, because the accept thread reads it without a lock.
  own_user_only_ = true;
  Serve(std::move(*fd), std::move(handler), max_connections);
  return Ok();
}

Status RequestServer::ListenLoopback(RequestHandler handler) {
  auto fd = velmora::ListenTCP("127.0.0.1:0");
  if (!fd) return Fail(fd.error());
  // Port 0 lets the system choose, so the real port has to be read back from the socket.
  auto port = LocalPort(fd->get());
  if (!port) return Fail(port.error());
  address_ = "127.0.0.1:" + std::to_string(*port);
  Serve(std::move(*fd), std::move(handler), 0);
  return Ok();
}

void RequestServer::Serve(FileHandle listener, RequestHandler handler, size_t max_connections) {
  listen_fd_ = std::move(listener);
  handler_ = std::move(handler);
  max_connections_ = max_connections;
  // Started last: AcceptLoop uses the members set above at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void RequestServer::Stop() {
  if (stopped_.exchange(true)) return;
  cancel_();
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new entries once the accept thread has ended; every serving thread
  // sees the cancelled context within a read slice, and its handler soon.
  for (auto& c : conns_) {
    // Joined without holding conns_mu_, which ServeOne needs for its last steps; holding it here
    // would deadlock.
    if (c.thread.joinable()) c.thread.join();
  }
  conns_.clear();
  listen_fd_ = FileHandle();
  if (!socket_path_.empty()) (void)RemoveFile(socket_path_);
}

// The socket's mode keeps other users out; this keeps them out also when
// the mode was loosened afterwards, or the file reached through a link.
bool RequestServer::Admit(const Conn& conn) {
  if (!own_user_only_) return true;
  auto peer = PeerUID(conn.fd());
  // A peer whose user cannot be determined is refused too.
  if (peer && *peer == ::geteuid()) return true;
  if (!refusal_logged_) {
    refusal_logged_ = true;
    Log("agent host " + address_ + ": refused a connection " +
        (peer ? "from uid " + std::to_string(*peer) + ", not this host's user" : "(" + peer.error().Text() + ")") +
        "; further refusals are not logged");
  }
  return false;
}

void RequestServer::AcceptLoop() {
  while (!ctx_.Done()) {
    auto conn = Accept(ctx_, listen_fd_.get());
    if (!conn) {
      // The pause keeps a lasting accept error from turning this loop into a busy spin.
      if (ctx_.Done() || !SleepFor(ctx_, kAcceptPause)) break;
      continue;
    }
    if (!Admit(*conn)) continue;  // closed unanswered
    std::lock_guard<std::mutex> lock(conns_mu_);
    // Finished entries go first, so that they do not count towards the connection limit.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (max_connections_ > 0 && conns_.size() >= max_connections_) {
      conn->SetDeadline(Clock::now() + kBusyWriteWindow);
      (void)conn->WriteAll(ErrorReply("\"\"", "busy", "too many connections"));
      continue;
    }
    // A list keeps its elements in place, so the pointer given to the thread stays valid while
    // others are added or erased.
    ConnEntry& entry = conns_.emplace_back();
    entry.conn = std::make_unique<Conn>(std::move(*conn));
    // Assigned under the lock: ServeOne cannot set done before the lock is released, so whoever
    // sees done also finds a thread to join.
    entry.thread = std::thread([this, e = &entry] { ServeOne(e); });
  }
}

void RequestServer::ServeOne(ConnEntry* entry) {
  Conn& conn = *entry->conn;
  auto raw = ReadRequest(ctx_, conn, kReadWindow);
  if (raw && !ctx_.Done()) handler_(ctx_, conn, *raw);
  std::lock_guard<std::mutex> lock(conns_mu_);
  // Closes the connection before the entry is marked done; the thread cannot join itself, so
  // AcceptLoop or Stop removes the entry later.
  entry->conn.reset();
  entry->done = true;
}

}  // namespace velmora::tolvar
