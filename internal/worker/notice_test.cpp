/*
 * Runs noticeLines over a table of outputs, each with its own line and byte bounds, and compares
 * the whole returned string.
 */
#include "internal/worker/notice.h"

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

TEST(NoticeLines, KeepsTheLastLinesWithinTheBoundsAndNothingThatSteersATerminal) {
  struct Case {
    const char* name;
    std::string output;
    size_t max_lines, max_bytes;
    std::string want;
  };
  // The byte cases sit at the limit: two four-letter lines with their line feeds fill 10 exactly.
  // The carriage return vanishes, while other controls become "?".
  const Case kCases[] = {
      {"short", "one\ntwo\n\n", 3, 100, "one\ntwo"},
      {"more lines than kept", "1\n2\n3\n4\n", 2, 100, "3\n4"},
      {"bytes bound the lines", "aaaa\nbbbb\ncccc\n", 3, 10, "bbbb\ncccc"},
      {"one line longer than the bound", "xxxxxxxxxxyz\n", 3, 4, "xxyz"},
      {"control characters", "\x1b[31mred\x1b[0m\tok\r\nbell\a\x7f", 5, 100, "?[31mred?[0m\tok\nbell??"},
      {"empty", "", 3, 100, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noticeLines(c.output, c.max_lines, c.max_bytes), c.want);
  }
}

}  // namespace
}  // namespace velmora::daemon
