// The metrics server over real sockets: its address rules, what it serves,
// where it binds, and that it outlives a hostile client.
#include "internal/metrics/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/socket.h"

namespace velmora::metrics {
namespace {

TEST(ParseListenAddress, LoopbackUnlessAnotherIPv4HostIsNamed) {
  struct Case {
    const char* in;
    const char* want;  // host:port, or nullptr for a refusal
  };
  static const Case kCases[] = {
      {"9464", "127.0.0.1:9464"},
      {":9464", "127.0.0.1:9464"},
      {"localhost:9464", "127.0.0.1:9464"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"0.0.0.0:9464", "0.0.0.0:9464"},
      {"192.0.2.7:65535", "192.0.2.7:65535"},
      {"", nullptr},
      {"metrics", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:009464", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1: 80", nullptr},
      {"1.2.3:80", nullptr},
      {"example.com:80", nullptr},
      {"[::1]:9464", nullptr},
      // What the server would read as a second port or an option.
      {"127.0.0.1:9464,0.0.0.0:80", nullptr},
      {"127.0.0.1:9464s", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseListenAddress(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Text(), c.want);
    }
  }
  auto bad = ParseListenAddress("[::1]:9464");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(want [host:]port, host an IPv4 address or localhost, got "[::1]:9464")");
}

// The local address of the TCP socket listening on port, as the kernel
// lists it ("0100007F" is 127.0.0.1); "" when none listens.
std::string ListeningAddress(int port) {
  std::ifstream in("/proc/net/tcp");
  char want_port[8];
  std::snprintf(want_port, sizeof want_port, "%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == want_port) return local.substr(0, local.find(':'));
  }
  return "";
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = ParseListenAddress("0");
    ASSERT_TRUE(addr);
    auto server = Server::Start(*addr, metrics_);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_GT(server_->Address().port, 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Address().port);
    c.set_read_timeout(10);
    return c;
  }

  std::shared_ptr<WorkerMetrics> metrics_ = std::make_shared<WorkerMetrics>();
  std::unique_ptr<Server> server_;
};

TEST_F(Serving, HealthzAndMetricsAnswerOverTheSocket) {
  auto c = Client();
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  auto scrape = c.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_THAT(scrape->get_header_value("Content-Type"), ::testing::StartsWith("text/plain"));
  EXPECT_THAT(scrape->body, ::testing::HasSubstr("\nvelmora_worker_passes_total{result=\"ok\"} 0\n"));

  // Each scrape reads the series as they are now.
  metrics_->PassFinished(std::chrono::milliseconds(10), true, Time::NowUTC());
  scrape = c.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_THAT(scrape->body, ::testing::HasSubstr("\nvelmora_worker_passes_total{result=\"ok\"} 1\n"));

  auto other = c.Get("/state.json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(Serving, ListensOnLoopbackOnlyByDefault) {
  EXPECT_EQ(ListeningAddress(server_->Address().port), "0100007F");
}

// The worker's children (git hooks, gates, agents) must not inherit the
// listening socket: one left running would hold the port past the worker.
TEST_F(Serving, SocketsAreClosedOnExec) {
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_GE(sockets, 1);
}

TEST_F(Serving, AHostileRequestLeavesItServing) {
  auto conn = DialTCP(server_->Address().Text(), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().Text();
  conn->SetDeadline(Clock::now() + std::chrono::seconds(10));
  // A header far past the server's request bound, then garbage.
  std::string request = "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(size_t(1) << 20, 'x') + "\r\n\r\n";
  (void)conn->WriteAll(request);
  char buf[256];
  (void)conn->ReadSome(buf, sizeof buf);

  auto c = Client();
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(Server, ATakenPortIsReportedWithItsCauseAndStoppingFreesIt) {
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Text();
  auto port = LocalPort(taken->get());
  ASSERT_TRUE(port);
  const ListenAddress addr{"127.0.0.1", *port};
  auto m = std::make_shared<WorkerMetrics>();
  auto refused = Server::Start(addr, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "metrics: listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: Address already in use");

  *taken = FileHandle();
  auto started = Server::Start(addr, m);
  ASSERT_TRUE(started) << started.error().Text();
  started->reset();
  EXPECT_FALSE(DialTCP(addr.Text(), std::chrono::seconds(2))) << "still listening after the server ended";
}

}  // namespace
}  // namespace velmora::metrics
