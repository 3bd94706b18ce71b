#include "internal/platform/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/files.h"

namespace velmora {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::unique_ptr<RawTerminal>> RawTerminal::Enable(int fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return Fail(SysError("tcgetattr", errno));
  struct termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(SysError("tcsetattr", errno));
  return std::unique_ptr<RawTerminal>(new RawTerminal(fd, saved));
}

RawTerminal::~RawTerminal() { (void)::tcsetattr(fd_, TCSANOW, &saved_); }

Result<size_t> ReadInput(const Context& ctx, int fd, char* buf, size_t cap) {
  for (;;) {
    auto ready = WaitFd(ctx, fd, POLLIN);
    if (!ready) return Fail(ready.error());
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A terminal whose other side went away reads as EIO: the end of input.
    if (errno == EIO) return size_t(0);
    return Fail(SysError("read", errno));
  }
}

}  // namespace velmora
