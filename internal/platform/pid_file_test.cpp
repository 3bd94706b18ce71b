/*
 * Exercises the pid file and the process handle against real locks and a forked child. One test
 * takes a path from missing through held to stale. The other takes a child from running through
 * signalled to reaped, each step relying on the one before.
 */
#include "internal/platform/pid_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/platform/files.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(PidFileTest, NamesItsHolderOnlyWhileHeld) {
  testing::TempDir dir;
  const std::string path = dir.Path("w.pid");
  auto missing = PidFileHolder(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrNotExist));
  {
    auto held = PidFile::Hold(path);
    ASSERT_TRUE(held) << held.error().Text();
    auto holder = PidFileHolder(path);
    ASSERT_TRUE(holder) << holder.error().Text();
    EXPECT_EQ(*holder, ::getpid());
    // The lock belongs to the open file, not the process, so a second Hold conflicts even from
    // here.
    auto again = PidFile::Hold(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), path + " is held by process " + std::to_string(::getpid()));
  }
  EXPECT_FALSE(Exists(path)) << "removed when let go";

  // A file left by a process that died names nobody, and is taken over.
  ASSERT_TRUE(WriteFile(path, "999999999\n"));
  // The lock decides, not the number: it is free, so the ID is never read.
  auto stale = PidFileHolder(path);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsError(stale.error(), ErrNotExist)) << stale.error().Text();
  EXPECT_TRUE(PidFile::Hold(path));
}

TEST(ProcessHandleTest, SignalsAndWaitsForTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto handle = ProcessHandle::Open(child);
  ASSERT_TRUE(handle) << handle.error().Text();
  auto name = handle->Name();
  ASSERT_TRUE(name) << name.error().Text();
  // Forked without an exec, the child keeps this program's name, cut to "platform_pid_fi".
  EXPECT_EQ(*name, std::string("platform_pid_file_test").substr(0, 15));
  auto early = handle->WaitExit(Context::Background(), DeadlineIn(50ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "still running";
  ASSERT_TRUE(handle->Signal(SIGTERM));
  auto exited = handle->WaitExit(Context::Background(), DeadlineIn(10s));
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  int status = 0;
  // WaitExit does not reap, so the ID stays taken until this call.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(ProcessHandle::Open(child)) << "reaped: no such process";
}

}  // namespace
}  // namespace velmora
