// A daemon's pid file, and the handle through which another program signals
// the process it names. The daemon holds an exclusive lock on the file for
// as long as it lives, so a file left by a process that died names nobody:
// its lock went with the process. Not shared across threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora {

class PidFile {
 public:
  // Creates path (mode 0600) or takes over one nobody holds, locks it and
  // writes this process's ID. Fails with "PATH is held by process N" when a
  // live process holds it, or with the file error.
  [[nodiscard]] static Result<PidFile> Hold(const std::string& path);

  PidFile(PidFile&& other) noexcept;
  PidFile& operator=(PidFile&&) = delete;
  PidFile(const PidFile&) = delete;
  // Removes the file and lets go of it.
  ~PidFile();

 private:
  PidFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The ID of the live process that holds the pid file at path. Fails with
// "no process holds PATH" (wrapping ErrNotExist) when the file is missing or
// nobody holds it, or with the file error.
[[nodiscard]] Result<pid_t> PidFileHolder(const std::string& path);

// One process, by a handle that stays its own even once the ID is reused.
class ProcessHandle {
 public:
  // Fails with "process N: <cause>" when there is no such process.
  [[nodiscard]] static Result<ProcessHandle> Open(pid_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // The program name the kernel keeps for it (/proc/PID/comm, at most 15
  // bytes), read while the handle shows it alive.
  [[nodiscard]] Result<std::string> Name() const;
  [[nodiscard]] Status Signal(int sig) const;
  // Waits until the process has exited (true), `until` passed (false), or
  // the context ended (its error).
  [[nodiscard]] Result<bool> WaitExit(const Context& ctx, std::optional<Deadline> until) const;

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace velmora
