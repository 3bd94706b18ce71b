/*
 * Turns the argument list and environment map into the null-terminated pointer arrays posix_spawn
 * takes, sets up the child's descriptors, signals and process group, then launches it without
 * waiting. Reaping the child is left to the caller.
 */
#include "testing/support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace velmora::testing {

int SpawnLogged(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& log_path, bool own_group, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  std::vector<std::string> arg_strings = argv;
  std::vector<char*> args;
  // These pointers aim into arg_strings, so it must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& a : arg_strings) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added: descriptor 1 must already be the log when 2 is duplicated from
  // it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid: a child with pid 500 leads group 500.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  const int rc = posix_spawn(pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace velmora::testing
