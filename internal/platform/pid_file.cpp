#include "internal/platform/pid_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora {

namespace {

// The process ID written in the file, when it holds one.
std::optional<pid_t> ReadPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Through syscall(2): the C library's declarations of these lack C linkage
// for C++ in some versions.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

Error NotHeld(const std::string& path) { return Wrap("no process holds " + path, ErrNotExist); }

}  // namespace

Result<PidFile> PidFile::Hold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::optional<pid_t> holder = ReadPid(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(path + " is held by process " + (holder ? std::to_string(*holder) : std::string("unknown")));
    }
    return Fail(PathError("lock", path, err));
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("write", path, err));
  }
  return PidFile(fd, path);
}

PidFile::PidFile(PidFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PidFile::~PidFile() {
  if (fd_ < 0) return;
  // Removed while still locked: a process that opens it meanwhile fails to
  // lock it, and one that comes later makes a new file.
  ::unlink(path_.c_str());
  ::close(fd_);
}

Result<pid_t> PidFileHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(NotHeld(path));
    return Fail(PathError("open", path, err));
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return Fail(NotHeld(path));
  }
  const int err = errno;
  const std::optional<pid_t> pid = ReadPid(fd);
  ::close(fd);
  if (err != EWOULDBLOCK) return Fail(PathError("lock", path, err));
  // Held, but the holder has not written its ID yet.
  if (!pid) return Fail(path + " is held by a process that has not written its ID");
  return *pid;
}

Result<ProcessHandle> ProcessHandle::Open(pid_t pid) {
  const int fd = OpenPidfd(pid);
  if (fd < 0) return Fail(SysError("process " + std::to_string(pid), errno));
  return ProcessHandle(pid, fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ProcessHandle::Name() const {
  auto name = ReadRegularFile("/proc/" + std::to_string(pid_) + "/comm", 64);
  if (!name) return Fail(name.error());
  // Read first, then checked: a name read from a reused ID is not taken.
  if (SendSignal(fd_, 0) != 0) return Fail(SysError("process " + std::to_string(pid_), errno));
  return std::string(TrimSpace(*name));
}

Status ProcessHandle::Signal(int sig) const {
  if (SendSignal(fd_, sig) != 0) return Fail(SysError("signal process " + std::to_string(pid_), errno));
  return Ok();
}

Result<bool> ProcessHandle::WaitExit(const Context& ctx, std::optional<Deadline> until) const {
  auto ready = WaitFd(ctx, fd_, POLLIN, until);
  if (ready) return true;
  if (IsError(ready.error(), ErrDeadlineExceeded) && !ctx.Err()) return false;
  return Fail(ready.error());
}

}  // namespace velmora
