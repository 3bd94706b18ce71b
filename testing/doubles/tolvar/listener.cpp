/*
 * Opens a loopback TCP listener, accepts connections under a context and shuts sockets down.
 * Descriptors are handed out as owning FileHandles, so an early return on an error also closes the
 * socket. Accepting pairs a wait that the context can end with a non-blocking accept, and repeats
 * the pair until a connection, a lasting error or the end of the context.
 */
#include "testing/doubles/tolvar/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::testing {

namespace {
// Reads errno, so it has to run straight after the failed call.
Error SysError(const char* op) { return Error(std::string(op) + ": " + std::strerror(errno)); }
}  // namespace

Result<FileHandle> ListenTCPLoopback(int* port) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind 127.0.0.1:0"));
  }
  if (::listen(fd.get(), 64) != 0) return Fail(SysError("listen"));
  // Port 0 in the bind left the choice to the kernel, so the bound address is read back to learn
  // the port.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SysError("getsockname"));
  }
  if (port != nullptr) *port = ntohs(addr.sin_port);
  return fd;
}

Result<FileHandle> AcceptConn(const Context& ctx, int listen_fd) {
  for (;;) {
    auto ready = WaitFd(ctx, listen_fd, POLLIN);
    if (!ready) return Fail(ready.error());
    // Non-blocking so that a connection dropped between poll and accept
    // cannot block the accepting thread; Linux does not pass the flag on.
    int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return FileHandle(fd);
    // These errors concern one attempt, not the listener: the connection vanished or a signal
    // interrupted the call. Going back to the wait also looks at the context again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      continue;
    }
    return Fail(SysError("accept"));
  }
}

void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velmora::testing
