// The process's own surroundings: its environment variables and the file it
// was started from. Read-only snapshots; safe across threads as long as
// nothing in the process changes its environment meanwhile.
#pragma once

#include <map>
#include <string>

#include "internal/platform/error.h"

namespace velmora {

// The value of an environment variable; "" when unset.
std::string GetEnv(const char* name);

// Every environment variable of the process, by name.
std::map<std::string, std::string> ProcessEnvironment();

// The real user ID of the process.
unsigned UserID();

// The absolute path of the running program (/proc/self/exe). Fails with
// "readlink /proc/self/exe: <message>".
[[nodiscard]] Result<std::string> ExecutablePath();

}  // namespace velmora
