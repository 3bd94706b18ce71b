#include "internal/platform/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kToken[] = "Bearer secret-token-123";

// A TCP server that answers whatever its handler writes, also what a real
// HTTP server never would. Each connection is served on a thread of its own,
// request after request, until the handler asks to close it or the client
// hangs up.
class RawServer {
 public:
  // handler(fd, stop_fd, request) runs once the whole request (head and
  // Content-Length body) has been read; it returns true to keep the
  // connection open for another request.
  using Handler = std::function<bool(int fd, int stop_fd, const std::string& request)>;

  // cut(head), when given, sees each request head as it arrives; when it
  // returns true the connection is closed there, the body left unread.
  explicit RawServer(Handler handler, std::function<bool(const std::string& head)> cut = nullptr)
      : handler_(std::move(handler)), cut_(std::move(cut)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(stop_pipe_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    char b = 1;
    EXPECT_EQ(::write(stop_pipe_[1], &b, 1), 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The request line of every request whose head arrived, whole or not,
  // with the number of the connection it came on (1: the first accepted).
  std::vector<std::pair<int, std::string>> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int closed() const { return closed_.load(); }

 private:
  // Reads one request; false on end of stream or stop.
  bool ReadRequest(int fd, int connection, std::string& pending, std::string& request) {
    char buf[65536];
    auto fill = [&]() {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, size_t(n));
      return true;
    };
    size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    head_end += 4;
    {
      std::lock_guard lock(mu_);
      starts_.emplace_back(connection, pending.substr(0, pending.find("\r\n")));
    }
    if (cut_ && cut_(pending.substr(0, head_end))) return false;
    size_t length = 0;
    std::string lower = pending.substr(0, head_end);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    while (pending.size() < head_end + length) {
      if (!fill()) return false;
    }
    request = pending.substr(0, head_end + length);
    pending.erase(0, head_end + length);
    return true;
  }

  void Run() {
    std::vector<std::thread> connections;
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.emplace_back([this, fd, connection = ++accepted_] { Serve(fd, connection); });
    }
    for (std::thread& t : connections) t.join();
  }

  void Serve(int fd, int connection) {
    std::string pending, request;
    while (ReadRequest(fd, connection, pending, request)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (!handler_(fd, stop_pipe_[0], request)) break;
    }
    ::close(fd);
    ++closed_;
  }

  Handler handler_;
  std::function<bool(const std::string&)> cut_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::pair<int, std::string>> starts_;
  std::thread thread_;
};

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Writes raw bytes, then closes the connection.
RawServer::Handler Answer(std::string raw) {
  return [raw](int fd, int, const std::string&) {
    WriteAll(fd, raw);
    return false;
  };
}

// Keeps the connection open for the next request.
RawServer::Handler KeepAliveAnswer(std::string raw) {
  return [raw](int fd, int, const std::string&) {
    WriteAll(fd, raw);
    return true;
  };
}

// Makes the coming close of fd a reset instead of an orderly hang-up.
void ResetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool WaitForStop(int, int stop_fd, const std::string&) {
  pollfd p{stop_fd, POLLIN, 0};
  ::poll(&p, 1, -1);
  return false;
}

// A port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The request head's lines after the request line, in order.
std::vector<std::string> HeaderLines(const std::string& request) {
  std::vector<std::string> lines;
  size_t end = request.find("\r\n\r\n");
  size_t pos = request.find("\r\n") + 2;
  while (pos < end) {
    size_t next = request.find("\r\n", pos);
    lines.push_back(request.substr(pos, next - pos));
    pos = next + 2;
  }
  return lines;
}

// A streamed answer goes to its receiver however long, past the bound of a
// kept one; any other status is kept for its error text; the receiver's own
// failure ends the request as its error.
TEST(HttpClientTest, StreamedBodies) {
  const std::string body(3 << 20, 'b');
  RawServer ok(KeepAliveAnswer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  HttpLimits limits;
  limits.max_body = 1 << 20;
  auto client = NewCurlHttpClient(limits);
  std::string got;
  HttpRequest req{"GET", ok.Url("/list"), {}, std::nullopt};
  req.on_body = [&got](std::string_view piece) -> Status {
    got += piece;
    return Ok();
  };
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(got, body);

  got.clear();
  req.on_body = [&got](std::string_view piece) -> Status {
    got += piece;
    return got.size() > 100000 ? Fail("enough of that") : Ok();
  };
  resp = client->Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + ok.Url("/list") + "\": enough of that");

  RawServer refused(Answer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"));
  got.clear();
  req.url = refused.Url("/list");
  resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "busy");
  EXPECT_TRUE(got.empty());
}

TEST(HttpClientTest, SendsHeadersAndBodyExactlyAndReadsTheAnswer) {
  // Two mebibytes with NUL bytes: large enough that libcurl would otherwise
  // ask for "100-continue".
  std::string blob(2 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7);
  const std::string answer("bin\0ary\xff", 8);
  RawServer srv(KeepAliveAnswer("HTTP/1.1 201 Created\r\nX-Reply:  yes \r\nSet-Cookie: a\r\nSet-Cookie: b\r\n"
                                "Content-Length: 8\r\n\r\n" + answer));
  const std::string host = "Host: 127.0.0.1:" + srv.Url("").substr(17);

  auto client = NewCurlHttpClient();
  auto ctx = Context::Background();
  auto post = client->Do(ctx, {"POST", srv.Url("/v1/x"),
                               {{"Authorization", kToken}, {"Content-Type", "application/octet-stream"},
                                {"X-Empty", ""}},
                               blob});
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->status_text, "201 Created");
  EXPECT_EQ(post->body, answer);
  EXPECT_EQ(post->headers["x-reply"], "yes");
  EXPECT_EQ(post->headers["set-cookie"], "a, b");

  auto bare_post = client->Do(ctx, {"POST", srv.Url("/v1/x"), {}, std::nullopt});
  ASSERT_TRUE(bare_post) << bare_post.error().Text();
  auto get = client->Do(ctx, {"GET", srv.Url("/v1/y?since=0"), {{"X-Velmora-Worker", "w 1"}}, std::nullopt});
  ASSERT_TRUE(get) << get.error().Text();

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], StartsWith("POST /v1/x HTTP/1.1\r\n"));
  EXPECT_THAT(HeaderLines(seen[0]),
              ::testing::UnorderedElementsAre(host, std::string("Authorization: ") + kToken,
                                              "Content-Type: application/octet-stream", "X-Empty:",
                                              "Content-Length: " + std::to_string(blob.size())));
  EXPECT_EQ(seen[0].substr(seen[0].find("\r\n\r\n") + 4), blob);
  EXPECT_EQ(seen[1], "POST /v1/x HTTP/1.1\r\n" + host + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[2], "GET /v1/y?since=0 HTTP/1.1\r\n" + host + "\r\nX-Velmora-Worker: w 1\r\n\r\n");
  // Each POST had a connection of its own, closed after the answer.
  EXPECT_EQ(srv.accepted(), 3);
  auto again = client->Do(ctx, {"GET", srv.Url("/v1/y?since=1"), {}, std::nullopt});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(srv.accepted(), 3) << "reads keep their connection alive";
}

// A peer that closes a connection without answering: the call fails, and
// the request is not sent again behind the caller's back (libcurl would,
// on a kept-alive connection).
TEST(HttpClientTest, ARequestWhoseConnectionDiedIsNotSentAgain) {
  std::atomic<int> seen{0};
  RawServer srv([&](int fd, int, const std::string&) {
    if (++seen > 1) return false;  // later requests: hang up unanswered
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    return true;
  });
  auto client = NewCurlHttpClient();
  auto ctx = Context::Background();
  ASSERT_TRUE(client->Do(ctx, {"POST", srv.Url("/v1/heartbeat"), {}, std::string("{}")}));
  auto second = client->Do(ctx, {"POST", srv.Url("/v1/ack"), {}, std::string("{\"cursor\":7}")});
  EXPECT_FALSE(second);
  EXPECT_EQ(srv.requests().size(), 2u) << "the acknowledgement reached the peer once";
}

// How many request heads that start with line reached the server.
size_t Starts(const RawServer& srv, const std::string& line) {
  size_t n = 0;
  for (const auto& [conn, request_line] : srv.starts()) n += request_line.starts_with(line);
  return n;
}

// A server that says how long it keeps an idle connection.
const char kKeptAnswer[] = "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30, max=100\r\nContent-Length: 2\r\n\r\n{}";

// A request that changes something goes on a kept connection only while
// its server has said that it keeps it: announced, and idle for less than
// half the announced time. Otherwise it has one of its own, and the
// connection kept for reads stays for them.
TEST(HttpClientTest, ARequestThatChangesSomethingReusesOnlyAConnectionKnownAlive) {
  struct Case {
    const char* name;
    const char* keep_alive;  // header lines of every answer
    int pause_ms;            // before the third POST
    int connections;         // of GET, POST, POST, POST, GET
    int last_read_on;        // the connection of the last GET
  };
  static const Case kCases[] = {
      {"kept for 30 s", "Keep-Alive: timeout=30\r\n", 0, 1, 1},
      {"idle over half the time kept", "Keep-Alive: timeout=1\r\n", 600, 2, 2},
      {"kept, not saying how long", "", 0, 4, 1},
      {"no time in the header", "Keep-Alive: max=100\r\n", 0, 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer srv(KeepAliveAnswer(std::string("HTTP/1.1 200 OK\r\n") + c.keep_alive + "Content-Length: 2\r\n\r\n{}"));
    auto client = NewCurlHttpClient();
    auto ctx = Context::Background();
    EXPECT_TRUE(client->Do(ctx, {"GET", srv.Url("/v1/events"), {}, std::nullopt}));
    EXPECT_TRUE(client->Do(ctx, {"POST", srv.Url("/v1/heartbeat"), {}, std::string("{}")}));
    EXPECT_TRUE(client->Do(ctx, {"POST", srv.Url("/v1/renew"), {}, std::string("{}")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    EXPECT_TRUE(client->Do(ctx, {"POST", srv.Url("/v1/ack"), {}, std::string("{}")}));
    EXPECT_TRUE(client->Do(ctx, {"GET", srv.Url("/v1/events"), {}, std::nullopt}));
    EXPECT_EQ(srv.accepted(), c.connections);
    auto starts = srv.starts();
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(starts.back().first, c.last_read_on);
  }
}

// A request that changes something goes on the connection kept from the
// answer before; the server kills that connection at each point of the
// exchange. The request reaches the server at most once, and a failure
// after it may have gone out says so. A read killed the same way is sent
// again by libcurl, which shows that the server would see a resend.
TEST(HttpClientTest, ARequestOnAKeptConnectionKilledAnywhereReachesThePeerAtMostOnce) {
  enum class Kill { kIdle, kIdleReset, kAfterHead, kAfterBody, kAfterAnswerHead, kInAnswerBody };
  struct Case {
    const char* name;
    const char* method;
    Kill kill;
    size_t body;       // bytes; a mebibyte is still on its way when the head arrives
    bool ok;           // the call succeeds
    size_t starts;     // times the request's head reached the server
    int connection;    // the connection its first head came on
  };
  static const Case kCases[] = {
      // A connection seen closed is not used: the request goes on a new one.
      {"hung up while idle", "POST", Kill::kIdle, 12, true, 1, 2},
      {"reset while idle", "POST", Kill::kIdleReset, 12, true, 1, 2},
      {"after the request head", "POST", Kill::kAfterHead, 1 << 20, false, 1, 1},
      {"after the request body", "POST", Kill::kAfterBody, 12, false, 1, 1},
      {"after a long request body", "POST", Kill::kAfterBody, 1 << 20, false, 1, 1},
      {"after the answer head", "POST", Kill::kAfterAnswerHead, 12, false, 1, 1},
      {"in the answer body", "POST", Kill::kInAnswerBody, 12, false, 1, 1},
      {"a method of its own", "PUT", Kill::kAfterBody, 12, false, 1, 1},
      {"a read", "GET", Kill::kAfterBody, 0, true, 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool idle = c.kill == Kill::kIdle || c.kill == Kill::kIdleReset;
    std::atomic<bool> killed{false};
    RawServer srv(
        [&](int fd, int, const std::string& request) {
          if (request.starts_with("GET /warm ")) {
            WriteAll(fd, kKeptAnswer);
            if (!idle) return true;
            if (c.kill == Kill::kIdleReset) ResetOnClose(fd);
            killed = true;
            return false;
          }
          if (killed.exchange(true)) {
            WriteAll(fd, kKeptAnswer);
            return true;
          }
          if (c.kill == Kill::kAfterAnswerHead) WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
          if (c.kill == Kill::kInAnswerBody) WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par");
          return false;
        },
        [&](const std::string& head) {
          return c.kill == Kill::kAfterHead && !head.starts_with("GET /warm ") && !killed.exchange(true);
        });
    auto client = NewCurlHttpClient();
    auto ctx = Context::Background();
    ASSERT_TRUE(client->Do(ctx, {"GET", srv.Url("/warm"), {}, std::nullopt}));
    if (idle) {
      while (srv.closed() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the hang-up reaches the client
    }
    HttpRequest req{c.method, srv.Url("/v1/ack"), {}, std::nullopt};
    if (c.body > 0) req.body = std::string(c.body, 'x');
    auto r = client->Do(ctx, req);
    EXPECT_EQ(Starts(srv, std::string(c.method) + " /v1/ack "), c.starts);
    auto starts = srv.starts();
    EXPECT_EQ(starts.size() > 1 ? starts[1].first : 0, c.connection);
    EXPECT_EQ(bool(r), c.ok) << (r ? r->status_text : r.error().Text());
    if (r) {
      EXPECT_EQ(r->body, "{}");
    } else {
      EXPECT_THAT(r.error().Text(), HasSubstr(" \"" + srv.Url("/v1/ack") + "\": "));
      EXPECT_TRUE(IsError(r.error(), ErrMaybeSent)) << r.error().Text();
    }
  }
}

// Answers every request on a connection it keeps for 30 s: with "{}", or
// 1000 bytes for a path under /big; a HEAD with the head alone.
bool KeptAnswerFor(int fd, int, const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string body = line.find(" /big") != std::string::npos ? std::string(1000, 'b') : "{}";
  WriteAll(fd, "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=30\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + (line.starts_with("HEAD ") ? "" : body));
  return true;
}

// A request as a server saw it, but for the port in its Host line.
std::string WithoutPort(std::string request, const RawServer& srv) {
  const std::string host = "Host: 127.0.0.1:" + srv.Url("").substr(17);
  if (size_t at = request.find(host); at != std::string::npos) request.replace(at, host.size(), "Host: h");
  return request;
}

// One client sends requests of every kind in turn, each after one of
// another kind (a HEAD, a method of its own, a streamed answer): each goes
// out, and is answered, exactly as the same request from a client of its
// own, and all go on the one connection the server keeps.
TEST(HttpClientTest, EachRequestGoesOutAsIfItWereAlone) {
  RawServer shared(KeptAnswerFor), alone(KeptAnswerFor);
  std::string streamed;
  auto stream = [&streamed](std::string_view piece) -> Status {
    streamed += piece;
    return Ok();
  };
  struct Step {
    const char* name;
    HttpRequest req;  // url: the path
  };
  const Step kSteps[] = {
      {"HEAD", {"HEAD", "/a", {{"X-A", "1"}}, std::nullopt}},
      {"GET after HEAD", {"GET", "/b", {}, std::nullopt}},
      {"PUT with a body", {"PUT", "/c", {{"Content-Type", "text/plain"}}, std::string("put")}},
      {"GET after PUT", {"GET", "/d", {{"X-B", "2"}}, std::nullopt}},
      {"DELETE without a body", {"DELETE", "/e", {{"X-Empty", ""}}, std::nullopt}},
      {"streamed GET after DELETE", {"GET", "/big/f", {}, std::nullopt, stream}},
      {"POST after a streamed GET", {"POST", "/g", {{"Content-Type", "application/json"}}, std::string("{\"a\":1}")}},
      {"GET with a body", {"GET", "/h", {}, std::string("q")}},
      {"HEAD after a GET with a body", {"HEAD", "/big/i", {}, std::nullopt}},
      {"POST after HEAD", {"POST", "/j", {}, std::string("{}")}},
      {"GET after POST", {"GET", "/big/k", {}, std::nullopt}},
  };
  auto client = NewCurlHttpClient();
  auto ctx = Context::Background();
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(step.name);
    HttpRequest req = step.req;
    req.url = shared.Url(step.req.url);
    streamed.clear();
    auto got = client->Do(ctx, req);
    const std::string got_streamed = streamed;
    req.url = alone.Url(step.req.url);
    streamed.clear();
    auto want = NewCurlHttpClient()->Do(ctx, req);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(got->status_text, want->status_text);
    EXPECT_EQ(got->headers, want->headers);
    EXPECT_EQ(got->body, want->body);
    EXPECT_EQ(got_streamed, streamed);
    auto shared_seen = shared.requests(), alone_seen = alone.requests();
    ASSERT_EQ(shared_seen.size(), i + 1);
    ASSERT_EQ(alone_seen.size(), i + 1);
    EXPECT_EQ(WithoutPort(shared_seen[i], shared), WithoutPort(alone_seen[i], alone));
  }
  EXPECT_EQ(shared.accepted(), 1);
}

// The bound on a kept body holds for every request that does not stream,
// also right after one that streamed an answer past it.
TEST(HttpClientTest, TheBodyBoundHoldsAgainAfterAStreamedAnswer) {
  RawServer srv(KeptAnswerFor);
  HttpLimits limits;
  limits.max_body = 100;
  auto client = NewCurlHttpClient(limits);
  auto ctx = Context::Background();
  std::string got;
  HttpRequest streamed{"GET", srv.Url("/big"), {}, std::nullopt};
  streamed.on_body = [&got](std::string_view piece) -> Status {
    got += piece;
    return Ok();
  };
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    got.clear();
    auto first = client->Do(ctx, streamed);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(got.size(), 1000u);
    HttpRequest kept{method, srv.Url("/big"), {}, std::nullopt};
    if (std::string(method) == "POST") kept.body = "{}";
    auto r = client->Do(ctx, kept);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(),
                ::testing::EndsWith(" \"" + srv.Url("/big") + "\": response body larger than 100 bytes"));
  }
}

// libcurl sends a read again on a fresh connection when the kept one died
// before any answer; so it does for every such read, however many came
// before (libcurl counts the resends on its handle, across transfers until
// the handle is reset, and gives up after five).
TEST(HttpClientTest, EveryReadWhoseKeptConnectionDiedIsSentAgain) {
  // The first request on each connection is answered, the next one not:
  // the server hangs up on it. (Each connection is served on a thread of
  // its own.)
  RawServer srv([](int fd, int, const std::string& request) {
    thread_local int served = 0;
    if (served++ > 0) return false;
    return KeptAnswerFor(fd, 0, request);
  });
  auto client = NewCurlHttpClient();
  auto ctx = Context::Background();
  constexpr int kReads = 8;
  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE(i);
    auto r = client->Do(ctx, {"GET", srv.Url("/v1/events"), {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(srv.accepted(), kReads);
  EXPECT_EQ(Starts(srv, "GET /v1/events "), size_t(2 * kReads - 1)) << "each read after the first went out twice";
}

TEST(HttpClientTest, StatusTextFromTheStatusLineOrTheStandardPhrase) {
  struct Case {
    const char* name;
    const char* status_line;
    int status;
    const char* text;
  };
  static const Case kCases[] = {
      {"phrase sent", "HTTP/1.1 401 Unauthorized", 401, "401 Unauthorized"},
      {"no phrase", "HTTP/1.1 401", 401, "401 Unauthorized"},
      {"blank phrase", "HTTP/1.1 404 ", 404, "404 Not Found"},
      {"own phrase kept", "HTTP/1.1 409 Version Mismatch", 409, "409 Version Mismatch"},
      {"unknown code", "HTTP/1.1 599", 599, "599"},
      {"after 103", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 204", 204, "204 No Content"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer srv(Answer(std::string(c.status_line) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
    auto r = NewCurlHttpClient()->Do(Context::Background(), {"GET", srv.Url("/s"), {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.text);
    EXPECT_EQ(r->body, c.status == 204 ? "" : "hi");
  }
}

TEST(HttpClientTest, TransportFailuresAreErrorsNamingMethodAndUrl) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
  };
  const Case kCases[] = {
      {"garbage instead of HTTP", Answer("hello there, this is not HTTP\r\n\r\n")},
      {"closed without answer", [](int, int, const std::string&) { return false; }},
      {"closed mid-body", Answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")},
      {"closed mid-head", Answer("HTTP/1.1 200 OK\r\nContent-Le")},
      {"closed after status line", Answer("HTTP/1.1 200 OK\r\n")},
      {"bad status line", Answer("HTTP/1.1 abc\r\n\r\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.handler);
    auto r = NewCurlHttpClient()->Do(Context::Background(),
                                     {"GET", srv.Url("/x"), {{"Authorization", kToken}}, std::nullopt});
    ASSERT_FALSE(r) << r->status_text;
    EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + srv.Url("/x") + "\": "));
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("secret-token")));
    EXPECT_FALSE(IsError(r.error(), ErrCanceled));
  }

  int port = ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
  auto refused = NewCurlHttpClient()->Do(Context::Background(),
                                         {"POST", url, {{"Authorization", kToken}}, std::string("{}")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Post \"" + url + "\": Couldn't connect to server");
  EXPECT_FALSE(IsError(refused.error(), ErrMaybeSent)) << "it never left";

  // A password in the URL is masked like a token would be.
  auto masked = NewCurlHttpClient()->Do(
      Context::Background(),
      {"GET", "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  ASSERT_FALSE(masked);
  EXPECT_EQ(masked.error().Text(), "Get \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) +
                                       "/\": Couldn't connect to server");
}

TEST(HttpClientTest, CancelAbortsAHangingRequestAtOnce) {
  RawServer srv(WaitForStop);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = NewCurlHttpClient();
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_at = Clock::now();
    cancel();
  });
  auto r = client->Do(ctx, {"GET", srv.Url("/hang"), {{"Authorization", kToken}}, std::nullopt});
  auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(returned_at - cancelled_at.load(), std::chrono::milliseconds(200));
  EXPECT_TRUE(IsError(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.Url("/hang") + "\": context canceled");

  // An already cancelled context sends nothing.
  int before = srv.accepted();
  auto again = client->Do(ctx, {"GET", srv.Url("/hang"), {}, std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrCanceled));
  EXPECT_EQ(srv.accepted(), before);
}

TEST(HttpClientTest, DeadlineAndTotalLimitEndAHangingRequest) {
  RawServer srv(WaitForStop);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto start = Clock::now();
    auto r = NewCurlHttpClient()->Do(ctx, {"POST", srv.Url("/d"), {}, std::string("x")});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded));
    EXPECT_EQ(r.error().Text(), "Post \"" + srv.Url("/d") + "\": context deadline exceeded");
  }
  {
    HttpLimits limits;
    limits.total_timeout = std::chrono::milliseconds(150);
    auto start = Clock::now();
    auto r = NewCurlHttpClient(limits)->Do(Context::Background(), {"GET", srv.Url("/t"), {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(IsError(r.error(), ErrDeadlineExceeded));
    EXPECT_EQ(r.error().Text(), "Get \"" + srv.Url("/t") + "\": Timeout was reached");
  }
}

TEST(HttpClientTest, BodyLargerThanTheCapFails) {
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "40\r\n" + std::string(64, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case kCases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a')},
      {"chunked", chunked},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000, 'c')},
  };
  HttpLimits limits;
  limits.max_body = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer srv(Answer(c.answer));
    auto r = NewCurlHttpClient(limits)->Do(Context::Background(), {"GET", srv.Url("/b"), {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + srv.Url("/b") + "\": response body larger than 100 bytes");
  }
  limits.max_body = 1000;
  RawServer srv(Answer(kCases[0].answer));
  auto exact = NewCurlHttpClient(limits)->Do(Context::Background(), {"GET", srv.Url("/b"), {}, std::nullopt});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body, std::string(1000, 'a'));
}

TEST(HttpClientTest, HeaderInjectionIsRefusedWithoutShowingTheValue) {
  RawServer srv(Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto client = NewCurlHttpClient();
  auto bad_value = client->Do(Context::Background(),
                              {"GET", srv.Url("/"), {{"Authorization", "Bearer tok\r\nX-Evil: 1"}}, std::nullopt});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().Text(), "Get \"" + srv.Url("/") + "\": invalid header field value for \"Authorization\"");
  auto bad_name = client->Do(Context::Background(), {"GET", srv.Url("/"), {{"X Bad", "v"}}, std::nullopt});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().Text(), "Get \"" + srv.Url("/") + "\": invalid header field name \"X Bad\"");
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(HttpClientTest, StatusReasonKnowsTheStandardPhrases) {
  struct Case {
    int code;
    const char* reason;
  };
  static const Case kCases[] = {{200, "OK"},          {204, "No Content"},
                                {401, "Unauthorized"}, {404, "Not Found"},
                                {413, "Request Entity Too Large"}, {503, "Service Unavailable"},
                                {299, ""},            {0, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(StatusReason(c.code), c.reason);
  }
}

}  // namespace
}  // namespace velmora
