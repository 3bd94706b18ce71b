#include "internal/platform/args.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ParseArgs, OptionsSwitchesAndPositionals) {
  const ArgSpec spec{.with_value = {"harness", "agent"}, .switches = {"last-command"}};
  Args a;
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

}  // namespace
}  // namespace velmora
