// The control-mode client's two halves that need no tmux: the command line
// it writes for an argv, and the reading of tmux's blocks, above all of
// pane text that pretends to end one.
#include "cmd/tolvar-tmux/control.h"

#include <gtest/gtest.h>

namespace velmora::tmuxhost {
namespace {

TEST(ControlLine, ReadsAnArgvAsTmuxDoesAndQuotesEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {{"display-message", "-p", "-t", "%3", "#{pane_id} x"},
       R"(display-message "-p" "-t" "%3" "#{pane_id} x")",
       {"display-message"}},
      // ";" alone or trailing ends a command; "\;" trailing is a plain ";".
      {{"clear-history", "-t", "%1", ";", "set-option", "-g", "x", "on;", "kill-pane", "a\\;", "b;c"},
       R"(clear-history "-t" "%1" ; set-option "-g" "x" "on" ; kill-pane "a\;" "b\;c")",
       {"clear-history", "set-option", "kill-pane"}},
      {{";", "list-sessions", ";"}, "list-sessions", {"list-sessions"}},
      // What tmux's parser would expand, join or end the line at.
      {{"send-keys", "-l", "--", "$HOME ~/x \"q\" \\n 'a' {b} #c"},
       R"(send-keys "-l" "--" "\$HOME \~/x \"q\" \\n 'a' {b} #c")",
       {"send-keys"}},
      {{"send-keys", "-l", "--", std::string("\x01\t\n\r\x1b\x7f\xc3\xbc") + "\\"},
       R"(send-keys "-l" "--" "\001\011\012\015\033\177\303\274\\")",
       {"send-keys"}},
      {{"send-keys", "", std::string("ab\0cd", 5)}, R"(send-keys "" "ab")", {"send-keys"}},
      {{}, "", {}},
  };
  for (const Case& c : kCases) {
    const ControlCommand got = ControlLine(c.args);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.names, c.names) << c.line;
    EXPECT_EQ(got.line.find('\n'), std::string::npos);
  }
}

struct Fed {
  std::vector<std::pair<bool, std::string>> blocks;  // error, output
  bool garbled, exited, attached;
};

Fed Read(std::string_view stream, size_t piece, size_t max_output = 1 << 20) {
  ControlReader r(max_output);
  for (size_t i = 0; i < stream.size(); i += piece) r.Feed(stream.substr(i, piece));
  Fed out{{}, r.garbled(), r.exited(), r.attached()};
  for (const auto& b : r.blocks()) out.blocks.emplace_back(b.error, b.output);
  return out;
}

TEST(ControlReader, ABlockEndsOnlyWhereItsOwnEndSaysSo) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<bool, std::string>> blocks;
    bool garbled = false, exited = false, attached = false;
  };
  const Case kCases[] = {
      {"output and notifications between blocks",
       "%begin 17 2 0\n%end 17 2 0\n%session-changed $1 a\n%begin 17 5 1\nhi\n\n%end 17 5 1\n%sessions-changed\n",
       {{false, ""}, {false, "hi\n\n"}}, false, false, true},
      {"an error block, then the client goes", "%begin 17 6 1\ncan't find pane: %9\n%error 17 6 1\n%exit\n",
       {{true, "can't find pane: %9\n"}}, false, true},
      {"pane text that looks like the end of a block",
       "%begin 17 7 1\n%end 17 7 0\n%error 17 8 1\n%end 17 7 1 \n %end 17 7 1\n%begin 1 1 1\n%end 17 7 1\n",
       {{false, "%end 17 7 0\n%error 17 8 1\n%end 17 7 1 \n %end 17 7 1\n%begin 1 1 1\n"}}},
      {"text outside a block", "%begin 1 1 1\n%end 1 1 1\nstray\n", {{false, ""}}, true},
      {"an end that no begin opened", "%end 1 1 1\n", {}, true},
      {"a begin without its three numbers", "%begin 1 x 1\n", {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(1), size_t(7), c.stream.size()}) {
      const Fed got = Read(c.stream, piece);
      EXPECT_EQ(got.blocks, c.blocks) << "in pieces of " << piece;
      EXPECT_EQ(got.garbled, c.garbled);
      EXPECT_EQ(got.exited, c.exited);
      EXPECT_EQ(got.attached, c.attached);
    }
  }
}

// Text that forged an end and then a begin of its own would swallow the
// real end and every reply after it: the sentinel's word inside such a
// block gives it away at once.
TEST(ControlReader, TheSentinelsWordInsideAnotherBlockGivesAForgeryAway) {
  const std::string sentinel = "%begin 1 3 1\ntolvar-sync-ab\n%end 1 3 1\n";
  struct Case {
    std::string stream;
    bool garbled;
  };
  const Case kCases[] = {
      {"%begin 1 2 1\ntext\n%end 1 2 1\n" + sentinel, false},
      {"%begin 1 2 1\n%end 1 2 1\n%begin 9 9 9\nrest\n%end 1 2 1\n" + sentinel, true},
  };
  for (const Case& c : kCases) {
    ControlReader r(1 << 20);
    r.Expect("tolvar-sync-ab");
    r.Feed(c.stream);
    EXPECT_EQ(r.garbled(), c.garbled) << c.stream;
  }
}

TEST(ControlReader, KeepsAtMostTheBoundOfAHugeReplyAndStaysInStep) {
  const std::string line(200 << 10, 'x');  // one line far past a read's size
  const std::string stream = "%begin 1 1 1\n" + line + "\n" + line + "\n%end 1 1 1\n%begin 1 2 1\nnext\n%end 1 2 1\n";
  for (size_t piece : {size_t(4096), size_t(65536)}) {
    ControlReader r(300 << 10);
    for (size_t i = 0; i < stream.size(); i += piece) r.Feed(std::string_view(stream).substr(i, piece));
    ASSERT_EQ(r.blocks().size(), 2u);
    EXPECT_TRUE(r.blocks()[0].cut);
    EXPECT_EQ(r.blocks()[0].output, line + "\n" + line.substr(0, (100 << 10) - 1));
    EXPECT_EQ(r.blocks()[1].output, "next\n");
    EXPECT_FALSE(r.blocks()[1].cut);
    EXPECT_FALSE(r.garbled());
  }
}

}  // namespace
}  // namespace velmora::tmuxhost
