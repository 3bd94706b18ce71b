#include "internal/platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace velmora {
namespace {

// A pseudo-terminal pair: what the test writes to the master is typed into
// the slave, where the code under test reads.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // What the terminal sends back to the master within a short while.
  std::string Echoed() {
    std::string out;
    char buf[256];
    while (true) {
      auto ready = WaitFd(Context::Background(), master, POLLIN, Clock::now() + std::chrono::milliseconds(100));
      if (!ready) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

std::string ReadAll(int fd, size_t want) {
  std::string got;
  char buf[64];
  while (got.size() < want) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    auto n = ReadInput(ctx, fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(RawTerminal, DeliversEachKeyUnechoedAndRestoresTheLineDiscipline) {
  Pty pty;
  ASSERT_TRUE(IsTerminal(pty.slave));
  EXPECT_FALSE(IsTerminal(pty.master + 1000));
  {
    auto raw = RawTerminal::Enable(pty.slave);
    ASSERT_TRUE(raw) << raw.error().Text();
    // No Enter needed, carriage returns kept as typed, nothing echoed.
    ASSERT_EQ(::write(pty.master, "ab\r", 3), 3);
    EXPECT_EQ(ReadAll(pty.slave, 3), "ab\r");
    EXPECT_EQ(pty.Echoed(), "");
  }
  // Restored: the driver echoes and delivers whole lines again.
  ASSERT_EQ(::write(pty.master, "xy\r", 3), 3);
  EXPECT_EQ(ReadAll(pty.slave, 3), "xy\n");
  EXPECT_NE(pty.Echoed().find("xy"), std::string::npos);
}

TEST(RawTerminal, RefusesWhatIsNotATerminalAndReadsEndTheirWaitWithTheContext) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(RawTerminal::Enable(fds[0]));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  char buf[4];
  auto n = ReadInput(ctx, fds[0], buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsError(n.error(), ErrDeadlineExceeded)) << n.error().Text();
  ::close(fds[1]);
  auto eof = ReadInput(Context::Background(), fds[0], buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  ::close(fds[0]);
}

}  // namespace
}  // namespace velmora
