#include "internal/platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string ReadToEnd(Conn& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = conn.ReadSome(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Serves `count` connections on its own thread, each getting its request
// echoed back upper-cased once the client has finished writing. Going out of
// scope ends the wait for connections that did not come, so a client that
// fails ends the test at once instead of leaving it waiting for the CTest
// timeout.
class UpperServer {
 public:
  UpperServer(int listen_fd, int count) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, listen_fd, count] {
      for (int i = 0; i < count; ++i) {
        auto conn = Accept(ctx, listen_fd);
        if (!conn) {
          if (!ctx.Done()) ADD_FAILURE() << conn.error().Text();
          return;
        }
        conn->SetDeadline(Clock::now() + 5s);
        std::string request = ReadToEnd(*conn);
        for (char& c : request) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(conn->WriteAll(request));
      }
    });
  }
  ~UpperServer() {
    cancel_();
    thread_.join();
  }
  UpperServer(const UpperServer&) = delete;
  UpperServer& operator=(const UpperServer&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

void RoundTrip(Result<Conn> conn, const std::string& request) {
  ASSERT_TRUE(conn) << conn.error().Text();
  conn->SetDeadline(Clock::now() + 5s);
  ASSERT_TRUE(conn->WriteAll(request));
  ASSERT_TRUE(conn->CloseWrite());
  std::string want = request;
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ReadToEnd(*conn), want);
}

TEST(SocketTest, UnixRoundTripLargerThanSocketBuffers) {
  TempDir tmp;
  auto listener = ListenUnix(tmp.Path("host.sock"));
  ASSERT_TRUE(listener) << listener.error().Text();
  UpperServer server(listener->get(), 1);
  RoundTrip(DialUnix(tmp.Path("host.sock"), 2s), std::string(3 << 20, 'q'));
}

TEST(SocketTest, TcpRoundTripWithAddressForms) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  auto port = LocalPort(listener->get());
  ASSERT_TRUE(port);
  const std::string p = std::to_string(*port);
  const std::vector<std::string> kAddrs = {"127.0.0.1:" + p, "tcp://127.0.0.1:" + p,
                                           "tcp://127.0.0.1:" + p + "/", "localhost:" + p};
  UpperServer server(listener->get(), static_cast<int>(kAddrs.size()));
  for (const std::string& addr : kAddrs) {
    SCOPED_TRACE(addr);
    RoundTrip(DialTCP(addr, 2s), "{\"method\":\"pane.read\"}\n");
  }
}

// The helper above must not turn a failed connection into a hang: a server
// whose client never comes ends when the test is done with it.
TEST(SocketTest, TestServerEndsWithoutItsClients) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  const auto start = Clock::now();
  { UpperServer server(listener->get(), 2); }
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SocketTest, DialErrorTexts) {
  TempDir tmp;
  {
    auto gone = ListenUnix(tmp.Path("stale.sock"));  // leaves its file behind
    ASSERT_TRUE(gone);
  }
  struct Case {
    std::string name;
    Result<Conn> got;
    std::string error;
  };
  Case cases[] = {
      {"no socket file", DialUnix(tmp.Path("none.sock"), 1s),
       "dial unix " + tmp.Path("none.sock") + ": connect: No such file or directory"},
      {"stale socket file", DialUnix(tmp.Path("stale.sock"), 1s),
       "dial unix " + tmp.Path("stale.sock") + ": connect: Connection refused"},
      {"refused", DialTCP("127.0.0.1:1", 1s), "dial tcp 127.0.0.1:1: connect: Connection refused"},
      {"refused with scheme", DialTCP("tcp://127.0.0.1:1", 1s),
       "dial tcp 127.0.0.1:1: connect: Connection refused"},
      {"missing port", DialTCP("127.0.0.1", 1s),
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

// A listener whose accept queue is full drops new handshakes, so connecting
// can only end by the timeout.
TEST(SocketTest, DialTimeout) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener->get(), 0), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(*LocalPort(listener->get()));
  std::vector<Conn> queued;
  Result<Conn> last = Fail("not tried");
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    last = DialTCP(addr, 200ms);
    if (!last) {
      EXPECT_GE(Clock::now() - start, 200ms);
      EXPECT_LT(Clock::now() - start, 2s);
      break;
    }
    queued.push_back(std::move(*last));
  }
  ASSERT_FALSE(last) << "every connection was queued";
  EXPECT_EQ(last.error().Text(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_TRUE(IsError(last.error(), ErrIOTimeout));
}

TEST(SocketTest, ReadAndWriteDeadlines) {
  TempDir tmp;
  auto listener = ListenUnix(tmp.Path("quiet.sock"));
  ASSERT_TRUE(listener);
  auto client = DialUnix(tmp.Path("quiet.sock"), 1s);
  ASSERT_TRUE(client);
  auto server = Accept(Context::Background(), listener->get());  // never reads or writes
  ASSERT_TRUE(server);

  char buf[16];
  auto start = Clock::now();
  client->SetDeadline(start + 100ms);
  auto r = client->ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read: i/o timeout");
  EXPECT_TRUE(IsError(r.error(), ErrIOTimeout));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 1s);

  // A deadline that has passed fails at once, even with data waiting.
  ASSERT_TRUE(server->WriteAll("x"));
  client->SetDeadline(Clock::now() - 1ms);
  r = client->ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read: i/o timeout");
  client->SetDeadline(std::nullopt);
  r = client->ReadSome(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);

  client->SetDeadline(Clock::now() + 200ms);
  Status w = client->WriteAll(std::string(64 << 20, 'w'));  // far beyond the socket buffers
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write: i/o timeout");
}

TEST(SocketTest, WriteToClosedPeerFailsWithoutSigpipe) {
  TempDir tmp;
  auto listener = ListenUnix(tmp.Path("h.sock"));
  ASSERT_TRUE(listener);
  auto client = DialUnix(tmp.Path("h.sock"), 1s);
  ASSERT_TRUE(client);
  { auto server = Accept(Context::Background(), listener->get()); }  // closed at once
  client->SetDeadline(Clock::now() + 2s);
  Status st = Ok();
  for (int i = 0; i < 100 && st; ++i) st = client->WriteAll(std::string(4096, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: Broken pipe");
}

TEST(SocketTest, ListenUnixReplacesOnlyStaleSockets) {
  TempDir tmp;
  const std::string path = tmp.Path("s.sock");
  auto first = ListenUnix(path);
  ASSERT_TRUE(first);
  auto second = ListenUnix(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen unix " + path + ": bind: Address already in use");
  *first = FileHandle();
  auto third = ListenUnix(path);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(DialUnix(path, 1s));
}

// Under any umask, the socket file is the owner's alone.
TEST(SocketTest, ListenUnixMakesTheSocketTheOwnersAlone) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  auto listener = ListenUnix(tmp.Path("open.sock"));
  ::umask(old);
  ASSERT_TRUE(listener) << listener.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("open.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(DialUnix(tmp.Path("open.sock"), 1s));
}

TEST(SocketTest, PeerUIDIsTheConnectingUser) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FileHandle a(fds[0]), b(fds[1]);
  auto uid = PeerUID(a.get());
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(*uid, ::geteuid());
  auto none = PeerUID(-1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "getsockopt: Bad file descriptor");
}

TEST(SocketTest, AcceptEndsWithContext) {
  TempDir tmp;
  auto listener = ListenUnix(tmp.Path("a.sock"));
  ASSERT_TRUE(listener);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto conn = Accept(ctx, listener->get());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(IsError(conn.error(), ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace velmora
