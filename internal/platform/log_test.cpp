#include "internal/platform/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetLogSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixesLocalDateAndTime) {
  Log("heartbeat: boom");
  Log("already ends in newline\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines_[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} heartbeat: boom)"))
      << lines_[0];
  EXPECT_TRUE(RE2::FullMatch(lines_[1], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends in newline)"))
      << lines_[1];
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Log("thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 400u);
  for (const auto& line : lines_) EXPECT_TRUE(RE2::FullMatch(line, R"(\S+ \S+ thread \d)")) << line;
}

}  // namespace
}  // namespace velmora
