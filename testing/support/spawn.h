// Starting a program in the background for tests and the simulator: no
// terminal input, and everything it prints appended to a log file.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

// Starts argv (argv[0] a path) with exactly env as its environment, its
// output and errors appended to log_path, in a process group of its own when
// own_group is set (so that the group can be killed whole). The signal mask
// and the handling of SIGPIPE, SIGTERM, SIGINT and SIGCHLD start clean,
// whatever this process blocks or ignores. Returns posix_spawn's error
// number; 0 once *pid runs.
int SpawnLogged(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& log_path, bool own_group, pid_t* pid);

}  // namespace velmora::testing
