#include "internal/platform/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// g++ 12 warns on designated initializers that leave members out.
Command Cmd(std::vector<std::string> argv, std::string dir = "",
            std::optional<std::string> stdin_data = std::nullopt) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = std::move(dir);
  cmd.stdin_data = std::move(stdin_data);
  return cmd;
}
Command Sh(const std::string& script) { return Cmd({"sh", "-c", script}); }

TEST(ProcessTest, FailureTextsAndResults) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
    int exit_code;
    int term_signal;
    const char* output;
  };
  static const Case kCases[] = {
      {"exit code", "echo partial; exit 3", "exit status 3", 3, 0, "partial\n"},
      {"killed", "kill -KILL $$", "signal: killed", 0, SIGKILL, ""},
      {"terminated", "kill -TERM $$", "signal: terminated", 0, SIGTERM, ""},
      {"interrupt", "kill -INT $$", "signal: interrupt", 0, SIGINT, ""},
      {"aborted", "ulimit -c 0; kill -ABRT $$", "signal: aborted", 0, SIGABRT, ""},
      {"segfault", "ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", 0, SIGSEGV, ""},
      {"broken pipe", "kill -PIPE $$", "signal: broken pipe", 0, SIGPIPE, ""},
  };
  // The child must start with default dispositions even when we ignore these.
  struct sigaction ignore = {}, old_int, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessResult failed;
    auto r = DefaultRunner().Run(Context::Background(), Sh(c.script), &failed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(failed.exit_code, c.exit_code);
    EXPECT_EQ(failed.term_signal, c.term_signal);
    EXPECT_EQ(failed.output, c.output);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  auto ok = DefaultRunner().Run(Context::Background(), Sh("echo fine"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->output, "fine\n");
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->term_signal, 0);
}

TEST(ProcessTest, StartFailureTexts) {
  TempDir tmp;
  WriteTestFile(tmp.Path("not-exec"), "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod(tmp.Path("not-exec").c_str(), 0644), 0);
  struct Case {
    std::string name;
    Command cmd;
    std::string error;
  };
  const Case kCases[] = {
      {"bare name not in PATH", Cmd({"velmora-no-such-program", "x"}),
       "exec: \"velmora-no-such-program\": executable file not found in $PATH"},
      {"path that does not exist", Cmd({"/nonexistent/prog"}),
       "/nonexistent/prog: No such file or directory"},
      {"path not executable", Cmd({tmp.Path("not-exec")}),
       tmp.Path("not-exec") + ": Permission denied"},
      {"missing directory", Cmd({"true"}, tmp.Path("gone")),
       "chdir " + tmp.Path("gone") + ": No such file or directory"},
      {"directory is a file", Cmd({"true"}, tmp.Path("not-exec")),
       "chdir " + tmp.Path("not-exec") + ": Not a directory"},
      {"empty argv", Cmd({}), "exec: no command"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DefaultRunner().Run(Context::Background(), c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ProcessTest, RefusesProgramFoundThroughRelativePathEntry) {
  TempDir tmp;
  WriteTestFile(tmp.Path("bin/planted"), "#!/bin/sh\necho planted\n");
  ASSERT_EQ(::chmod(tmp.Path("bin/planted").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ::setenv("PATH", ("bin:" + old_path).c_str(), 1);
  auto r = DefaultRunner().Run(Context::Background(), Cmd({"planted"}));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "exec: \"planted\": cannot run executable found relative to current directory");
}

TEST(ProcessTest, CombinedOrStdoutOnlyDirAndEnv) {
  Command both = Sh("echo out; echo err >&2");
  auto combined = DefaultRunner().Run(Context::Background(), both);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->output, "out\nerr\n");
  both.combined_output = false;
  auto stdout_only = DefaultRunner().Run(Context::Background(), both);
  ASSERT_TRUE(stdout_only);
  EXPECT_EQ(stdout_only->output, "out\n");

  TempDir tmp;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  Command where = Sh("pwd -P; echo \"$VELMORA_TEST_X\"; echo \"$HOME\"; test -n \"$PATH\" && echo path");
  where.dir = tmp.path();
  where.env = {{"VELMORA_TEST_X", "set"}, {"HOME", "/override"}};
  auto r = DefaultRunner().Run(Context::Background(), where);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->output, std::string(real) + "\nset\n/override\npath\n");

  // Children never ask a person: git's credential prompt is off unless the
  // command sets it, even when the parent's environment turns it on.
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  Command prompt = Sh("echo \"$GIT_TERMINAL_PROMPT\"; test -t 0 || echo no-tty");
  auto off = DefaultRunner().Run(Context::Background(), prompt);
  prompt.env = {{"GIT_TERMINAL_PROMPT", "1"}};
  auto on = DefaultRunner().Run(Context::Background(), prompt);
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(off && on);
  EXPECT_EQ(off->output, "0\nno-tty\n");
  EXPECT_EQ(on->output, "1\nno-tty\n");
}

TEST(ProcessTest, StdinDataDevNullAndOutputLimit) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";  // several MiB
  Command cat = Cmd({"cat"}, "", big);
  auto echoed = DefaultRunner().Run(Context::Background(), cat);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->output, big);

  // Without stdin data, cat sees /dev/null and ends at once.
  auto empty = DefaultRunner().Run(Context::Background(), Cmd({"cat"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->output, "");

  // A child that never reads its input still finishes, and we survive EPIPE.
  auto ignored = DefaultRunner().Run(Context::Background(), Cmd({"true"}, "", big));
  ASSERT_TRUE(ignored) << ignored.error().Text();

  // Output past the limit is read and dropped, so the child is not blocked.
  Command loud = Sh("head -c 3000000 /dev/zero; echo done >&2");
  loud.max_output = 1000;
  auto limited = DefaultRunner().Run(Context::Background(), loud);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->output, std::string(1000, '\0'));
}

// Cancelling must kill the whole group, including a grandchild that holds the
// output pipe open.
TEST(ProcessTest, CancelKillsChildAndGrandchildQuickly) {
  struct Case {
    const char* name;
    Command cmd;
  };
  const Case kCases[] = {
      {"sleep", Cmd({"sleep", "30"})},
      {"shell with background job", Sh("sleep 30 & echo $!; wait")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    ProcessResult failed;
    auto r = DefaultRunner().Run(ctx, c.cmd, &failed);
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsError(r.error(), ErrCanceled));
    EXPECT_EQ(r.error().Text(), "context canceled");
    EXPECT_LT(returned_at - cancelled_at, 200ms);
    if (!failed.output.empty()) {
      // The background sleep is gone too (or a zombie awaiting its reaper).
      const std::string proc = "/proc/" + std::to_string(std::stoi(failed.output)) + "/stat";
      std::string state = "gone";
      for (int i = 0; i < 100; ++i) {
        std::ifstream stat(proc);
        std::string pid, comm;
        if (!(stat >> pid >> comm >> state)) state = "gone";
        if (state == "gone" || state == "Z") break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(state == "gone" || state == "Z") << state;
    }
  }
}

TEST(ProcessTest, NeitherALeftGroupNorALingeringGrandchildHoldsTheCaller) {
  // A child that moves itself into another process group is still killed.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultRunner().Run(ctx, Cmd({"perl", "-e", "setpgrp(0, getpgrp(getppid())); sleep 30"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();

  // A background job that inherited the output does not keep the caller
  // waiting once the child itself has exited.
  start = std::chrono::steady_clock::now();
  auto done = DefaultRunner().Run(Context::Background(), Sh("sleep 20 & echo hi"));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Whether pid names a live process (a zombie is dead).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
}

// As the worker runs: a subreaper for the test's length. What a command
// leaves behind, also outside its process group and session and also
// grandchildren of what it left, is ended with it, when it finishes and when
// its context ends; another command's running child is not touched.
TEST(ProcessTest, WhatACommandLeavesBehindIsEndedWithIt) {
  ASSERT_TRUE(BecomeSubreaper());
  TempDir tmp;
  const std::string pids = tmp.Path("pids");
  // Each starts its leftovers, writes their pids to the file, then exits or,
  // with "; sleep 600", waits for its deadline.
  struct Case {
    const char* name;
    std::string script;
    bool waits;
  };
  const Case kCases[] = {
      {"a new session, the command done", "setsid sleep 601 >/dev/null 2>&1 & echo $! >>" + pids, false},
      {"a new session, the command killed", "setsid sleep 602 >/dev/null 2>&1 & echo $! >>" + pids + "; sleep 600",
       true},
      {"a daemon's own child",
       "setsid sh -c 'sleep 603 & echo $! >>" + pids + "; wait' >/dev/null 2>&1 & echo $! >>" + pids, false},
      {"its own group, its output closed", "sleep 604 >/dev/null 2>&1 & echo $! >>" + pids, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveFile(pids));
    std::optional<Result<ProcessResult>> other;
    std::thread concurrent([&] { other = DefaultRunner().Run(Context::Background(), Sh("sleep 0.5; echo ok")); });
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.waits ? 1s : 60s);
    // A little time for the leftovers to write their pids.
    auto r = DefaultRunner().Run(ctx, Sh(c.script + (c.waits ? "" : "; sleep 0.2")));
    cancel();
    concurrent.join();
    EXPECT_EQ(static_cast<bool>(r), !c.waits) << (r ? "" : r.error().Text());
    ASSERT_TRUE(other && *other) << (other ? other->error().Text() : "not run");
    EXPECT_EQ((*other)->output, "ok\n");
    std::vector<pid_t> left;
    for (const std::string& line : Split(ReadTestFile(pids), '\n')) {
      if (!line.empty()) left.push_back(std::stoi(line));
    }
    EXPECT_FALSE(left.empty());
    for (pid_t pid : left) {
      EXPECT_FALSE(Alive(pid)) << pid;
      ::kill(pid, SIGKILL);  // whatever the test found, it leaves nothing
      (void)::waitpid(pid, nullptr, 0);
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
}

// A child spoken to line by line lives beside the commands: the sweep of
// orphans after each leaves it alone; a dead one fails a write instead of
// killing this process with SIGPIPE; destroyed, it is killed and reaped.
TEST(AttachedChildTest, TalksOutlivesTheSweepAndIsReapedWhenDestroyed) {
  ASSERT_TRUE(BecomeSubreaper());
  auto cat = AttachedChild::Start(Cmd({"cat"}));
  ASSERT_TRUE(cat) << cat.error().Text();
  const pid_t pid = (*cat)->pid();
  auto ran = DefaultRunner().Run(Context::Background(), Sh("true"));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
  ASSERT_TRUE(ran) << ran.error().Text();
  Conn& conn = (*cat)->conn();
  conn.SetDeadline(Clock::now() + 10s);
  ASSERT_TRUE(conn.WriteAll("line\n"));
  std::string echoed;
  char buf[64];
  while (echoed.size() < 5) {
    auto n = conn.ReadSome(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    echoed.append(buf, *n);
  }
  EXPECT_EQ(echoed, "line\n");
  cat->reset();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped already";

  auto done = AttachedChild::Start(Cmd({"true"}));
  ASSERT_TRUE(done) << done.error().Text();
  (*done)->conn().SetDeadline(Clock::now() + 10s);
  auto eof = (*done)->conn().ReadSome(buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  EXPECT_FALSE((*done)->conn().WriteAll("to no one\n"));
  EXPECT_EQ(AttachedChild::Start(Cmd({"/nonexistent/prog"})).error().Text().rfind("/nonexistent/prog: ", 0), 0u);
}

TEST(ProcessTest, DeadlineAndAlreadyCancelledContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultRunner().Run(ctx, Cmd({"sleep", "30"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel();

  TempDir tmp;
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  auto never = DefaultRunner().Run(done, Sh("touch " + tmp.Path("ran")));
  ASSERT_FALSE(never);
  EXPECT_TRUE(IsError(never.error(), ErrCanceled));
  EXPECT_FALSE(Exists(tmp.Path("ran")));
}

int OpenFdCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(ProcessTest, NoDescriptorLeaksNoZombies) {
  const int before = OpenFdCount();
  for (int i = 0; i < 200; ++i) {
    Command cmd = i % 2 ? Cmd({"cat"}, "", "x") : Sh("exit 1");
    (void)DefaultRunner().Run(Context::Background(), cmd);
  }
  (void)DefaultRunner().Run(Context::Background(), Cmd({"/nonexistent"}));
  EXPECT_EQ(OpenFdCount(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The child sees only its three standard descriptors, even ones this
// process opened without close-on-exec.
TEST(ProcessTest, ChildInheritsOnlyStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately not close-on-exec
  auto r = DefaultRunner().Run(Context::Background(), Sh("ls /proc/self/fd"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r) << r.error().Text();
  // ls itself opens one directory descriptor (3).
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
}

TEST(RunOutputTest, ReturnsOutputAndKeepsItOnFailure) {
  auto hi = RunOutput(Context::Background(), DefaultRunner(), {"sh", "-c", "echo hi; echo e >&2"});
  ASSERT_TRUE(hi);
  EXPECT_EQ(*hi, "hi\ne\n");
  auto only = RunOutput(Context::Background(), DefaultRunner(), {"sh", "-c", "echo hi; echo e >&2"}, "",
                        true);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, "hi\n");
  std::string out;
  auto bad = RunOutput(Context::Background(), DefaultRunner(), {"sh", "-c", "echo why; exit 1"}, "", false,
                       &out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "exit status 1");
  EXPECT_EQ(out, "why\n");
}

}  // namespace
}  // namespace velmora
