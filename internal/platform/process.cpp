#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/text.h"

extern char** environ;

namespace velmora {

namespace {

struct SignalText {
  int sig;
  const char* name;
};
// The names a shell user knows from "exit status" reports.
constexpr SignalText kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::euidaccess(path.c_str(), X_OK) == 0;
}

// The parent's environment with cmd's entries replacing or added. No child
// may wait for a person: standard input is never a terminal, and git (also
// when a hook or the quality gate runs it) is told not to ask for
// credentials, unless the command itself says otherwise.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> set = overrides;
  set.emplace("GIT_TERMINAL_PROMPT", "0");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!set.contains(key)) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<std::pair<FileHandle, FileHandle>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return std::pair<FileHandle, FileHandle>(FileHandle(fds[0]), FileHandle(fds[1]));
}

// Writes to the child's stdin without letting a reader that went away kill
// this process with SIGPIPE: the signal is blocked for this thread and, when
// the write raised it, taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The children this process started through RealRunner and has not yet
// reaped. Every other child of a subreaper is an orphan some command left.
// Spawning and registering happen under the one lock, so a sweep never takes
// a child that is being started for an orphan.
std::mutex& ChildrenMutex() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& KnownChildren() {
  static std::set<pid_t> pids;
  return pids;
}

bool IsSubreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

// A process ID written in decimal; nullopt for anything else.
std::optional<pid_t> ParsePid(std::string_view s) {
  s = TrimSpace(s);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The children of this process: from each thread's children list, or, on a
// kernel without those lists, from the parent of every process.
std::vector<pid_t> ListChildren() {
  std::vector<pid_t> out;
  bool listed = false;
  if (auto tasks = ListDir("/proc/self/task")) {
    for (const std::string& tid : *tasks) {
      auto text = ReadFile("/proc/self/task/" + tid + "/children", uint64_t(1) << 20);
      if (!text) continue;
      listed = true;
      for (const std::string& field : Split(*text, ' ')) {
        if (auto pid = ParsePid(field)) out.push_back(*pid);
      }
    }
  }
  if (listed) return out;
  const pid_t self = ::getpid();
  auto procs = ListDir("/proc");
  if (!procs) return out;
  for (const std::string& name : *procs) {
    const std::optional<pid_t> pid = ParsePid(name);
    if (!pid) continue;
    auto stat = ReadFile("/proc/" + name + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold anything, so from its end.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string> fields = Split(std::string_view(*stat).substr(close + 1), ' ');
    if (fields.size() > 2 && ParsePid(fields[2]) == self) out.push_back(*pid);
  }
  return out;
}

// Kills and reaps the orphans (see the header), round after round, since an
// orphan's own children become ours only once it is dead.
void EndOrphans() {
  if (!IsSubreaper()) return;
  const Deadline until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<pid_t> orphans;
    {
      std::lock_guard<std::mutex> lock(ChildrenMutex());
      for (pid_t pid : ListChildren()) {
        if (!KnownChildren().contains(pid)) orphans.push_back(pid);
      }
    }
    if (orphans.empty()) return;
    // Each is our child and unreaped: its pid cannot have been reused.
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
    for (pid_t pid : orphans) {
      for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r != 0 && !(r < 0 && errno == EINTR)) break;
        if (Clock::now() >= until) return;
        ::usleep(2000);
      }
    }
    if (Clock::now() >= until) return;
  }
}

Error ExitError(int status) {
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Fail(SysError("prctl", errno));
  return Ok();
}

std::string SignalName(int sig) {
  for (const SignalText& s : kSignalNames) {
    if (s.sig == sig) return s.name;
  }
  return "signal " + std::to_string(sig);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view path_list = path_env ? path_env : "";
  if (!name.empty() && !path_list.empty()) {
    for (const std::string& entry : Split(path_list, ':')) {
      std::string dir = entry.empty() ? "." : entry;
      std::string candidate = dir + "/" + name;
      if (!IsExecutableFile(candidate)) continue;
      if (dir[0] != '/') {
        return Fail("exec: " + Quote(name) + ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

namespace {

// The descriptors a child gets as 0, 1 and 2; -1 gives it /dev/null.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts program with cmd's arguments, directory and environment. Returns
// posix_spawn's error number, 0 once the child runs and is known.
int SpawnChild(const std::string& program, const Command& cmd, ChildFds fds, pid_t* pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, cmd.dir.c_str());
  const int targets[3] = {fds.in, fds.out, fds.err};
  for (int target = 0; target < 3; ++target) {
    if (targets[target] >= 0) {
      posix_spawn_file_actions_adddup2(fa, targets[target], target);
    } else {
      posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Descriptors other code opened without close-on-exec must not leak either.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  // Own process group: a terminal's Ctrl-C does not reach the child, and the
  // whole group (grandchildren included) can be killed at once. Signal mask
  // and dispositions start clean, whatever this process blocks or ignores.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings = cmd.argv;
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<std::string> env_strings = MergedEnv(cmd.env);
  std::vector<char*> envp = CStrings(env_strings);

  std::lock_guard<std::mutex> lock(ChildrenMutex());
  const int rc = ::posix_spawn(pid, program.c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (rc == 0) KnownChildren().insert(*pid);
  return rc;
}

}  // namespace

Result<ProcessResult> RealRunner::Run(const Context& ctx, const Command& cmd,
                                      ProcessResult* result_on_failure) const {
  if (cmd.argv.empty()) return Fail("exec: no command");
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::string> program = LookPath(cmd.argv[0]);
  if (!program) return Fail(program.error());
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(PathError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", cmd.dir, ENOTDIR));
  }

  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  FileHandle out_r = std::move(out_pipe->first);
  FileHandle out_w = std::move(out_pipe->second);
  FileHandle in_r, in_w;
  if (cmd.stdin_data) {
    auto in_pipe = MakePipe();
    if (!in_pipe) return Fail(in_pipe.error());
    in_r = std::move(in_pipe->first);
    in_w = std::move(in_pipe->second);
    // Only the parent's end: the child's read end stays blocking.
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  }

  ChildFds fds;
  if (cmd.stdin_data) fds.in = in_r.get();
  fds.out = out_w.get();
  if (cmd.combined_output) fds.err = out_w.get();
  pid_t pid = -1;
  const int rc = SpawnChild(*program, cmd, fds, &pid);
  if (rc != 0) {
    if (!cmd.dir.empty() && !IsDir(cmd.dir)) return Fail(PathError("chdir", cmd.dir, rc));
    return Fail(cmd.argv[0] + ": " + ErrnoText(rc));
  }
  in_r = FileHandle();
  out_w = FileHandle();

  FileHandle pidfd(PidfdOpen(pid));
  ProcessResult result;
  std::string_view to_write = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (to_write.empty()) in_w = FileHandle();
  // The child is noticed as exited with WNOWAIT and reaped only on the way
  // out: until then its pid and process group cannot be reused, so killing
  // the group never reaches an unrelated process.
  bool exited = false;
  Deadline drain_until{};
  const std::vector<int> cancel_fds = ctx.WaitFds();
  std::vector<pollfd> pfds;
  char buf[64 * 1024];

  auto note_exit = [&] {
    if (exited) return;
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if ((r == 0 && si.si_pid == pid) || (r < 0 && errno == ECHILD)) {
      exited = true;
      // A grandchild that inherited the output (a hook's background job)
      // may hold it open; it gets a short while, not the caller's whole wait.
      drain_until = Clock::now() + std::chrono::seconds(2);
    }
  };
  auto kill_all = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its process group
  };
  // Reaps the child, then ends what it left behind.
  auto reap = [&]() -> Result<int> {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    const int wait_errno = errno;
    {
      std::lock_guard<std::mutex> lock(ChildrenMutex());
      KnownChildren().erase(pid);
    }
    EndOrphans();
    if (r != pid) return Fail(SysError("wait", wait_errno));
    return status;
  };

  for (;;) {
    note_exit();
    if (exited && out_r && Clock::now() >= drain_until) {
      ::kill(-pid, SIGKILL);  // the group's leftovers; the pid is still reserved
      out_r = FileHandle();
    }
    if (exited && !out_r) break;
    if (Error e = ctx.Err()) {
      kill_all();
      // Wait (briefly) until the killed group has closed our pipe, so that
      // no grandchild still holds a lock (git's index.lock) when we return.
      if (out_r) {
        const Deadline give_up = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < give_up) {
          pollfd p{out_r.get(), POLLIN, 0};
          if (::poll(&p, 1, PollTimeoutMs(give_up, std::nullopt)) <= 0) {
            if (errno == EINTR) continue;
            break;
          }
          ssize_t got = ::read(out_r.get(), buf, sizeof buf);
          if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
      }
      (void)reap();
      if (result_on_failure) *result_on_failure = std::move(result);
      return Fail(e);
    }
    pfds.clear();
    if (out_r) pfds.push_back(pollfd{out_r.get(), POLLIN, 0});
    const size_t out_index = out_r ? 0 : SIZE_MAX;
    const size_t in_index = in_w ? pfds.size() : SIZE_MAX;
    if (in_w) pfds.push_back(pollfd{in_w.get(), POLLOUT, 0});
    if (!exited && pidfd) pfds.push_back(pollfd{pidfd.get(), POLLIN, 0});
    for (int fd : cancel_fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    int timeout = PollTimeoutMs(ctx.GetDeadline(), exited ? std::optional<Deadline>(drain_until) : std::nullopt);
    // Without a pidfd the exit of a child that closed its output is noticed
    // by looking again now and then.
    if (!exited && !pidfd && (timeout < 0 || timeout > 20)) timeout = 20;
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int poll_errno = errno;
      kill_all();
      (void)reap();
      return Fail(SysError("poll", poll_errno));
    }
    if (out_index != SIZE_MAX && pfds[out_index].revents != 0) {
      ssize_t got = ::read(out_r.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = cmd.max_output - std::min(cmd.max_output, result.output.size());
        result.output.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_r = FileHandle();
      }
    }
    if (in_index != SIZE_MAX && pfds[in_index].revents != 0) {
      ssize_t put = WriteNoSigpipe(in_w.get(), to_write.data(), std::min<size_t>(to_write.size(), 64 * 1024));
      if (put > 0) {
        to_write.remove_prefix(static_cast<size_t>(put));
        if (to_write.empty()) in_w = FileHandle();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        in_w = FileHandle();  // the child stopped reading; that is its business
      }
    }
  }

  Result<int> waited = reap();
  if (!waited) {
    if (result_on_failure) *result_on_failure = std::move(result);
    return Fail(waited.error());
  }
  const int status = *waited;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  if (WIFEXITED(status) && result.exit_code == 0) return result;
  Error err = ExitError(status);
  if (result_on_failure) *result_on_failure = std::move(result);
  return Fail(std::move(err));
}

const Runner& DefaultRunner() {
  static const RealRunner runner;
  return runner;
}

Result<std::string> RunOutput(const Context& ctx, const Runner& runner, std::vector<std::string> argv,
                              std::string dir, bool stdout_only, std::string* output_on_failure) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = std::move(dir);
  cmd.combined_output = !stdout_only;
  ProcessResult failed;
  Result<ProcessResult> r = runner.Run(ctx, cmd, &failed);
  if (!r) {
    if (output_on_failure) *output_on_failure = std::move(failed.output);
    return Fail(r.error());
  }
  return std::move(r->output);
}

Result<std::unique_ptr<AttachedChild>> AttachedChild::Start(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  Result<std::string> program = LookPath(cmd.argv[0]);
  if (!program) return Fail(program.error());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(SysError("socketpair", errno));
  FileHandle ours(fds[0]), theirs(fds[1]);

  pid_t pid = -1;
  const int rc = SpawnChild(*program, cmd, ChildFds{theirs.get(), theirs.get(), -1}, &pid);
  if (rc != 0) return Fail(cmd.argv[0] + ": " + ErrnoText(rc));
  return std::unique_ptr<AttachedChild>(new AttachedChild(pid, Conn(std::move(ours))));
}

AttachedChild::~AttachedChild() {
  conn_ = Conn();
  // Still unreaped, so neither the pid nor the group can have been reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  pid_t r;
  do {
    r = ::waitpid(pid_, nullptr, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  KnownChildren().erase(pid_);
}

}  // namespace velmora
