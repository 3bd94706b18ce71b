/*
 * Runs the parser, the two text readers and the whole print-and-return path over small tables of
 * inputs. Each failing parse gets a new Args, and each ParseOrUsage case gets its own pair of
 * temporary files, so no case sees what an earlier one left behind. The expected messages are
 * compared in full, so a change of wording in the parser shows up here.
 */
#include "internal/platform/args.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmora {
namespace {

TEST(ParseArgs, OptionsSwitchesAndPositionals) {
  const ArgSpec spec{.with_value = {"harness", "agent"}, .switches = {"last-command"}};
  Args a;
  // "claude" is consumed as the value of "--harness", so "f1" is the first positional. "-agent z"
  // adds to the same list as "--agent=x=y", which is split at its first "=" only. The last
  // "--harness" follows "--" and is therefore positional, not an option lacking its value.
  ASSERT_FALSE(ParseArgs({"--harness", "claude", "f1", "--agent=x=y", "-agent", "z", "--last-command", "--", "--harness"},
                         spec, &a));
  EXPECT_EQ(a.Value("harness"), "claude");
  EXPECT_EQ(a.values["agent"], (std::vector<std::string>{"x=y", "z"}));
  EXPECT_TRUE(a.Has("last-command"));
  EXPECT_EQ(a.positional, (std::vector<std::string>{"f1", "--harness"}));
  EXPECT_EQ(a.Value("window"), std::nullopt);

  struct Case {
    std::vector<std::string> argv;
    std::string why;
  };
  const Case kBad[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--harness"}, "option --harness needs a value"},
      {{"--last-command=yes"}, "option --last-command takes no value"},
  };
  for (const Case& c : kBad) {
    Args b;
    auto err = ParseArgs(c.argv, spec, &b);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->why, c.why);
  }
  EXPECT_TRUE(WantsHelp({"x", "-h"}));
  EXPECT_FALSE(WantsHelp({"--", "--help"}));
}

TEST(ParseArgs, KeyValueAndWholeNumber) {
  auto kv = SplitKeyValue("claude=claude --model 'a=b'");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "claude");
  EXPECT_EQ(kv->value, "claude --model 'a=b'");
  // An empty value is accepted; only an empty key or a missing "=" fails.
  EXPECT_EQ(SplitKeyValue("codex=")->value, "");
  EXPECT_FALSE(SplitKeyValue("claude"));
  EXPECT_FALSE(SplitKeyValue("=claude"));

  struct Case {
    std::string_view text;
    int64_t max;
    std::optional<int64_t> want;
  };
  // The two 19-digit cases differ in their last digit: for 7 the bound (max - 7) / 10 equals the
  // number so far and passes, for 8 it is one lower and fails. Leading zeros keep the sum at 0, so
  // "0009" fits a max of 9.
  const Case kCases[] = {
      {"0", 10, 0},
      {"3600", 3600, 3600},
      {"3601", 3600, std::nullopt},
      {"7", 5, std::nullopt},
      {"0009", 9, 9},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"99999999999999999999999", INT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1.5", 10, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(WholeNumber(c.text, c.max), c.want) << c.text;
}

// What a program prints and returns for its command line: help wins over
// anything else that is wrong, a usage error names the program first.
TEST(ParseOrUsage, HelpUsageErrorsAndGoingOn) {
  const ArgSpec spec{.with_value = {"socket"}, .switches = {"help", "h"}};
  const std::string usage = "usage: prog [--socket PATH]\n";
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> status;
    std::string out, err;
  };
  // Help beats a stray argument, but after "--" the text "--help" is itself the stray argument and
  // gives 2. With two strays only the first is named.
  const Case kCases[] = {
      {{"--socket", "/s"}, std::nullopt, "", ""},
      {{}, std::nullopt, "", ""},
      {{"-h"}, 0, usage, ""},
      {{"stray", "--help"}, 0, usage, ""},
      {{"--nope"}, 2, "", "prog: unknown option --nope\n" + usage},
      {{"--socket"}, 2, "", "prog: option --socket needs a value\n" + usage},
      {{"--socket", "/s", "a b", "c"}, 2, "", "prog: unexpected argument \"a b\"\n" + usage},
      {{"--", "--help"}, 2, "", "prog: unexpected argument \"--help\"\n" + usage},
  };
  auto read_all = [](std::FILE* f) {
    // The write position is the length of the text, so it has to be read before the rewind, which
    // also lets the stream change from writing to reading.
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    return text;
  };
  for (const Case& c : kCases) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    Args args;
    EXPECT_EQ(ParseOrUsage(c.argv, spec, "prog", usage, &args, out, err), c.status) << testing::PrintToString(c.argv);
    EXPECT_EQ(read_all(out), c.out) << testing::PrintToString(c.argv);
    EXPECT_EQ(read_all(err), c.err) << testing::PrintToString(c.argv);
    // A case without a status is one that goes on; the empty command line is left out because it
    // gives no socket to compare.
    if (!c.status && !c.argv.empty()) {
      EXPECT_EQ(args.Value("socket"), "/s");
    }
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace velmora
