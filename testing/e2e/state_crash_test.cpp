// A worker killed while it saves its state must leave a file that decodes:
// the previous or the new state, never a torn one that would reset the
// cursor and forget the worker's panes and leases.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/worker/state.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

TEST(StateCrash, KilledMidSaveLeavesADecodableFile) {
  TempDir dir;
  const std::string path = dir.Path("state/worker.json");
  std::mt19937 rng(20261220);
  uint64_t last_cursor = 0;
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path("state"))) {
      n += entry.path().filename() != "worker.json";
    }
    return n;
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Child saver({BinDir() + "/state-saver", path}, {{"PATH", "/usr/bin:/bin"}}, dir.Path("saver.log"));
    ASSERT_TRUE(saver.WaitForLog("saving", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    saver.Signal(SIGKILL);
    ASSERT_TRUE(saver.Wait(std::chrono::seconds(5)).has_value());

    std::string bytes = ReadTestFile(path);
    auto state = daemon::DecodeState(bytes);
    ASSERT_TRUE(state) << "torn state file of " << bytes.size() << " bytes: " << state.error().Text();
    EXPECT_GE(state->Cursor, 1u);
    last_cursor = state->Cursor;
    // Each start removed what the kill before it left: at most the one
    // temporary file this kill interrupted is there.
    EXPECT_LE(leftovers(), 1u);
  }
  EXPECT_GT(last_cursor, 0u);
}

}  // namespace
}  // namespace velmora::testing
