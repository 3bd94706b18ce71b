/*
 * Plays the manager with a datagram socket bound in a temporary directory, and checks an unset
 * variable, two delivered messages and a path where no socket exists.
 */
#include "internal/platform/sd_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

TEST(Notify, SendsOneDatagramToTheManagersSocketAndNothingWithoutOne) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Notify("READY=1"));

  testing::TempDir dir;
  const std::string path = dir.Path("notify");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address supplies the terminator after the copied path.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // Both sends finish before anything is read: the kernel queues the datagrams, so one thread is
  // enough, and each recv returns one whole message.
  EXPECT_TRUE(Notify("READY=1"));
  EXPECT_TRUE(Notify("WATCHDOG=1"));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1");
  n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "WATCHDOG=1");
  ::close(fd);

  ::setenv("NOTIFY_SOCKET", dir.Path("gone").c_str(), 1);
  // Nothing is bound at this path, so sendto fails with ENOENT, whose text ends the error.
  auto st = Notify("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "notify " + dir.Path("gone") + ": No such file or directory");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace velmora
