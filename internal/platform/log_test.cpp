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

// Outside text in a message can neither start a record of its own nor hide
// what it is: every message is one line, its odd characters escaped.
TEST_F(LogTest, EveryMessageIsOneLineWithItsOddCharactersEscaped) {
  struct Case {
    const char* name;
    std::string message, want;
  };
  const Case kCases[] = {
      {"forged record", "poll: 500: oops\n2026/12/20 00:00:00 registered as evil", "poll: 500: oops\\n2026/12/20 00:00:00 registered as evil"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL and escape", std::string("id\0x\x1b[31m", 9), "id\\x00x\\x1b[31m"},
      {"invalid UTF-8", "t\xff\xc3", "t\\xff\\xc3"},
      {"bidirectional override", "task \xE2\x80\xAE" "fdp.exe", "task \\u202efdp.exe"},
      {"line separator and C1", "a\xE2\x80\xA8" "b\xC2\x85", "a\\u2028b\\u0085"},
      {"printable text stays", "caf\xC3\xA9 \"q\" \\ ok", "caf\xC3\xA9 \"q\" \\ ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Log(c.message);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].substr(20), c.want);
    EXPECT_EQ(OneLine(c.message), c.want);
  }
}

TEST_F(LogTest, SecretsAreRedactedInLinesAndTexts) {
  AddSecret("tok-5ecret-a");
  AddSecret("");
  Log("federation register: 403 Forbidden: echo Authorization: Bearer tok-5ecret-a, again tok-5ecret-a");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(20),
            "federation register: 403 Forbidden: echo Authorization: Bearer [redacted], again [redacted]");
  EXPECT_EQ(Redact("x tok-5ecret-ab"), "x [redacted]b");
  EXPECT_EQ(Redact("nothing secret"), "nothing secret");
}

// A record never grows past its bound, however long the message: it is cut
// at a whole character or escape, after redaction, and says how many of the
// message's bytes it leaves out. The date and time take 20 bytes.
TEST_F(LogTest, RecordsAreBoundedAndSayWhatWasCut) {
  AddSecret("tok-5ecret-log");
  std::string e_acute;
  for (int i = 0; i < 5000; ++i) e_acute += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string message;
    std::string shown;  // of the message, after the date and time
    size_t cut;         // 0: none
  };
  const Case kCases[] = {
      {"fits exactly", std::string(8172, 'a'), std::string(8172, 'a'), 0},
      {"one byte over", std::string(8173, 'a'), std::string(8152, 'a'), 21},
      {"a line of 20 MiB", std::string(20 << 20, 'x'), std::string(8148, 'x'), 20963372},
      {"escapes stay whole", std::string(5000, '\t'), OneLine(std::string(4076, '\t')), 924},
      {"characters stay whole", e_acute, e_acute.substr(0, 8150), 1850},
      {"a secret across the cut is redacted first", std::string(8150, 'a') + "tok-5ecret-log" + std::string(100, 'b'),
       std::string(8150, 'a') + "[r", 108},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Log(c.message);
    ASSERT_EQ(lines_.size(), 1u);
    const std::string& line = lines_[0];
    EXPECT_LE(line.size(), kMaxLogRecord);
    const std::string note = c.cut == 0 ? "" : "... (" + std::to_string(c.cut) + " bytes cut)";
    EXPECT_EQ(line.substr(20), c.shown + note) << line.size();
    EXPECT_EQ(line.find("tok-"), std::string::npos);
  }
}

TEST(Loggable, KeepsPrintableTextAndQuotesTheRest) {
  EXPECT_EQ(Loggable("T-1 federation: 409 Conflict: ünïcode"), "T-1 federation: 409 Conflict: ünïcode");
  EXPECT_EQ(Loggable("two\nlines"), "\"two\\nlines\"");
  EXPECT_EQ(Loggable("json: \"id\": want string, got \\"), "json: \"id\": want string, got \\");
  EXPECT_EQ(Loggable("say \"hi\"\r"), "\"say \\\"hi\\\"\\r\"");
  EXPECT_EQ(Loggable("soft\u00adhyphen"), "\"soft\\u00adhyphen\"");
  EXPECT_EQ(Loggable(std::string("\xff", 1)), "\"\\xff\"");
  const std::string huge(5000, 'a');
  EXPECT_EQ(Loggable(huge), std::string(2048, 'a') + "... (5000 bytes)");
}

// A one-letter token must not blank every such letter: short secrets go
// only where they stand alone; long ones wherever they appear.
TEST(Redact, ShortSecretsOnlyAsWholeWords) {
  AddSecret("k9");
  EXPECT_EQ(Redact("token k9 in Bearer k9, not in k9x or bk9 or k9-1"),
            "token [redacted] in Bearer [redacted], not in k9x or bk9 or k9-1");
  AddSecret("long-secret-value");
  EXPECT_EQ(Redact("xlong-secret-valuex"), "x[redacted]x");
}

}  // namespace
}  // namespace velmora
