/*
 * Checks ContextWindow through two tables, one of accepted inputs with the window expected and one
 * of settings that must fail with the exact message.
 */
#include "internal/harness/context_window.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::harness {
namespace {

TEST(ContextWindowTest, Cases) {
  struct Case {
    const char* name;
    const char* harness;
    const char* setting;
    int64_t transcript_window;
    int64_t want;
  };
  // The transcript's 272000 counts only for "codex" without a setting; Claude, an unknown name and
  // the capitalised "Codex" all ignore it.
  static const Case kCases[] = {
      {"claude default", "claude", "", 0, 200000},
      {"opencode default", "opencode", "", 0, 200000},
      {"codex default", "codex", "", 0, 258400},
      {"codex from its rollout", "codex", "", 272000, 272000},
      {"a window in a Claude transcript is not used", "claude", "", 272000, 200000},
      {"setting overrides the rollout", "codex", "1000000", 272000, 1000000},
      {"setting for claude", "claude", "150000", 0, 150000},
      {"setting with white space around", "opencode", " 64000\n", 0, 64000},
      {"unknown harness", "gemini", "", 272000, 0},
      {"harness names are exact", "Codex", "", 272000, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = ContextWindow(c.harness, c.setting, c.transcript_window);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ContextWindowTest, BadSettings) {
  // Each value fails differently: "0" is all digits but not positive, " " is empty once trimmed,
  // and twenty nines overflow int64_t.
  static const char* const kBad[] = {"0", "-5", "+5", "1.5e5", "200k", "abc", " ", "99999999999999999999"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    Result<int64_t> got = ContextWindow("claude", bad, 0);
    ASSERT_FALSE(got);
    // The message quotes the setting as given, before trimming, so the blank one appears as " ".
    EXPECT_EQ(got.error().Text(), "VELMORA_CONTEXT_WINDOW: want a positive integer, got \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace velmora::harness
