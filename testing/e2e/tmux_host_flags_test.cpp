// tolvar-tmux's command line: which agents it runs is always said,
// --scripted finds the scripted agent where an install or the build tree
// puts it, and a bad command line is told as every program here tells it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/files.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// TMUX_TMPDIR makes tmux keep its server sockets under the test's own directory, away from the
// default place where a user's tmux server would be.
std::map<std::string, std::string> HostEnv(const TempDir& dir) {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.Path("home")}, {"TMUX_TMPDIR", dir.path()}};
}

// The process ID keeps test processes running at the same time apart, and the suffix keeps servers
// within one process apart: process 4321 with "beside" gives "vf4321beside".
std::string Server(const char* what) { return "vf" + std::to_string(::getpid()) + what; }

// Starts the host, waits until it listens, and stops it with SIGTERM: its
// log up to then.
std::string StartAndStop(const TempDir& dir, std::vector<std::string> argv, const std::string& name) {
  // The name goes into the socket, the log and the tmux server, so two calls sharing a directory
  // need different names.
  const std::string socket = dir.Path(name + ".sock");
  argv.insert(argv.end(), {"--socket", socket, "--tmux-name", Server(name.c_str())});
  Child host(argv, HostEnv(dir), dir.Path(name + ".log"));
  // An EXPECT, since gtest's ASSERT macros need a function returning void; after a timeout the
  // host is still signalled and its log returned.
  EXPECT_TRUE(host.WaitForLog("listening on " + socket, seconds(10))) << host.Log();
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(seconds(10)), 0) << host.Log();
  return host.Log();
}

// Makes the missing parent directories first, as copy_file does not. With its default options
// copy_file throws when the target exists, so a path can be filled once per directory.
void Copy(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
}

TEST(TolvarTmuxFlags, NeitherAgentNorScriptedIsRefused) {
  TempDir dir;
  const std::string socket = dir.Path("h.sock");
  // Socket and tmux name are both given, which leaves the choice of agents as the thing missing
  // from this command line.
  RunResult r = RunProgram({BinDir() + "/tolvar-tmux", "--socket", socket, "--tmux-name", Server("none")}, HostEnv(dir));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("--agent KIND=COMMAND, or pass --scripted\n"), std::string::npos) << r.output;
  EXPECT_FALSE(Exists(socket));
}

// Each refusal is the program's name, the reason and the usage, status 2,
// before anything is started.
TEST(TolvarTmuxFlags, BadCommandLinesAreRefusedWithTheUsage) {
  TempDir dir;
  const std::string socket = dir.Path("h.sock");
  // The arguments leave out the program's name, and the reason is the exact text expected between
  // "tolvar-tmux: " and the usage.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // The first two rows have no usable socket either, yet expect the option's own error: parsing
  // errors are told before the missing --socket. "3601" is all digits and still refused, so
  // --settle has an upper limit too, and the "-1" after --history is read as its value, not as an
  // option.
  const Case kCases[] = {
      {{"--scripted", "--bogus"}, "unknown option --bogus"},
      {{"--scripted", "--socket"}, "option --socket needs a value"},
      {{"--scripted=yes", "--socket", socket}, "option --scripted takes no value"},
      {{"--scripted", "--socket", socket, "extra"}, "unexpected argument \"extra\""},
      {{"--scripted"}, "--socket is required"},
      {{"--socket", socket, "--agent", "claude"}, "--agent wants KIND=COMMAND, got \"claude\""},
      {{"--socket", socket, "--agent", "=claude"}, "--agent wants KIND=COMMAND, got \"=claude\""},
      {{"--socket", socket, "--agent", "claude=claude 'x"}, "--agent claude: unterminated quote"},
      {{"--socket", socket, "--scripted", "--settle", "3s"}, "--settle wants whole seconds, got \"3s\""},
      {{"--socket", socket, "--scripted", "--settle=3601"}, "--settle wants whole seconds, got \"3601\""},
      {{"--socket", socket, "--scripted", "--history", "-1"}, "--history wants a line count, got \"-1\""},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> argv{BinDir() + "/tolvar-tmux"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, HostEnv(dir));
    EXPECT_EQ(r.status, 2) << c.why;
    // Matching from the start of the output means nothing may be printed before the reason.
    EXPECT_TRUE(r.output.starts_with("tolvar-tmux: " + c.why + "\nusage: tolvar-tmux --socket PATH")) << r.output;
    EXPECT_FALSE(Exists(socket)) << c.why;
  }
  // Help is answered with status 0 although --socket is missing, and its output starts at the
  // usage with no program name or reason in front.
  RunResult help = RunProgram({BinDir() + "/tolvar-tmux", "--scripted", "--help"}, HostEnv(dir));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: tolvar-tmux --socket PATH")) << help.output;
  EXPECT_NE(help.output.find("\n  --history "), std::string::npos) << help.output;
}

TEST(TolvarTmuxFlags, AgentsOrScriptedStart) {
  TempDir dir;
  std::string log = StartAndStop(dir, {BinDir() + "/tolvar-tmux", "--scripted"}, "scripted");
  // The leading comma and the closing newline pin the whole path, so a longer path with the same
  // beginning would not match.
  EXPECT_NE(log.find(", scripted agent " + BinDir() + "/velmora-scripted-agent\n"), std::string::npos) << log;
  log = StartAndStop(dir, {BinDir() + "/tolvar-tmux", "--agent", "claude=claude"}, "agent");
  EXPECT_EQ(log.find("scripted agent"), std::string::npos) << log;
}

// Installed, the scripted agent lives under libexec/velmora, which wins
// over one beside the program.
TEST(TolvarTmuxFlags, ScriptedPrefersLibexecThenBeside) {
  // The three stages share one prefix and build on each other: no agent, then one beside the
  // program, then one in libexec as well.
  TempDir dir;
  const std::string host = dir.Path("prefix/bin/tolvar-tmux");
  Copy(BinDir() + "/tolvar-tmux", host);
  // Status 1, not the 2 of a refused command line: the options are well formed, but the lookup
  // finds no program.
  RunResult none = RunProgram({host, "--scripted", "--socket", dir.Path("none.sock")}, HostEnv(dir));
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("tolvar-tmux: --scripted: no velmora-scripted-agent at " + dir.Path("prefix/libexec/velmora/velmora-scripted-agent") +
                             " or " + dir.Path("prefix/bin/velmora-scripted-agent") +
                             "; name it with --scripted-agent PROGRAM\n"),
            std::string::npos)
      << none.output;
  EXPECT_FALSE(Exists(dir.Path("none.sock")));

  Copy(BinDir() + "/velmora-scripted-agent", dir.Path("prefix/bin/velmora-scripted-agent"));
  std::string log = StartAndStop(dir, {host, "--scripted"}, "beside");
  EXPECT_NE(log.find(", scripted agent " + dir.Path("prefix/bin/velmora-scripted-agent") + "\n"), std::string::npos) << log;

  // The copy in bin stays in place, so finding the libexec path in the log shows precedence and
  // not just a second place to look.
  Copy(BinDir() + "/velmora-scripted-agent", dir.Path("prefix/libexec/velmora/velmora-scripted-agent"));
  log = StartAndStop(dir, {host, "--scripted"}, "libexec");
  EXPECT_NE(log.find(", scripted agent " + dir.Path("prefix/libexec/velmora/velmora-scripted-agent") + "\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velmora::testing
