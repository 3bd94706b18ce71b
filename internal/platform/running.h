// Which processes run where, as the kernel shows them in /proc: for a step
// that must know whether another process still works in a directory before
// it clears what such a process leaves behind. Reads only; safe across
// threads.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Whether a process whose command name (/proc/<pid>/comm, at most 15 bytes)
// is name runs with its working directory at dir or below it. Processes this
// user may not inspect are not seen. Cost: a scan of /proc, a few reads and
// a readlink per process.
bool ProcessRunsIn(std::string_view name, const std::string& dir);

}  // namespace velmora
