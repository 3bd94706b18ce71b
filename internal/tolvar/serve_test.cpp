#include "internal/tolvar/serve.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/log.h"
#include "testing/support/temp_dir.h"

namespace velmora::tolvar {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// What a connection as another user came to.
enum Outcome { kAnswered = 0, kClosedUnanswered = 1, kConnectDenied = 2, kTimedOut = 3, kSetupFailed = 4 };

// Connects to path as user `uid` from a forked child and sends a request.
// The child uses only async-signal-safe calls: this process has threads.
Outcome ConnectAs(uid_t uid, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  constexpr char kRequest[] = "{\"id\":1,\"method\":\"ping\"}\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kSetupFailed);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(kSetupFailed);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(errno == EACCES ? kConnectDenied : kSetupFailed);
    }
    // A host that closes at once must not kill the child by SIGPIPE.
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) ::_exit(kClosedUnanswered);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) ::_exit(kTimedOut);  // generous: CI machines are loaded
    char c;
    ::_exit(::read(fd, &c, 1) > 0 ? kAnswered : kClosedUnanswered);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kSetupFailed;
  return static_cast<Outcome>(WEXITSTATUS(status));
}

// Another user cannot reach the socket under any umask; where its mode was
// loosened, the host still answers only its own user, and says so once.
TEST(RequestServer, AnswersOnlyItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // others may pass, not list
  std::mutex mu;
  std::vector<std::string> logs;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  });
  std::atomic<int> handled{0};
  RequestServer server;
  const std::string path = dir.Path("host.sock");
  const mode_t old_umask = ::umask(0);
  Status listening = server.ListenUnix(path, [&](const Context&, Conn& conn, const std::string& raw) {
    ++handled;
    auto req = ParseRequest(raw);
    (void)conn.WriteAll(ResultReply(req ? req->id_json : "\"\"", json::Value::object()));
  });
  ::umask(old_umask);
  ASSERT_TRUE(listening) << listening.error().Text();

  EXPECT_EQ(ConnectAs(kNobody, path), kConnectDenied);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(ConnectAs(kNobody, path), kClosedUnanswered);
  EXPECT_EQ(ConnectAs(kNobody, path), kClosedUnanswered);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(ConnectAs(::geteuid(), path), kAnswered);
  EXPECT_EQ(handled, 1);

  server.Stop();
  SetLogSink(nullptr);
  size_t refusals = 0;
  for (const std::string& line : logs) {
    if (line.find("agent host " + path + ": refused a connection from uid 65534, not this host's user") !=
        std::string::npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1u) << "logged once";
}

}  // namespace
}  // namespace velmora::tolvar
