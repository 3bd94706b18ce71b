/*
 * Sends the state text as one datagram from a fresh socket that is closed again before returning,
 * so calls share no descriptor.
 */
#include "internal/platform/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora {

Status Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // Keeps a byte for the terminator: a path exactly as long as sun_path is refused.
  if (len >= sizeof addr.sun_path) return Fail(std::string("notify: socket path too long"));
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("notify: socket: ") + std::strerror(errno));
  // Counts the name's bytes alone, because a trailing zero would become part of an abstract name:
  // "@name" gives the offset plus 5.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (sent < 0 && errno == EINTR);
  // close may change errno, so the send's error is kept first.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Fail("notify " + std::string(path) + ": " + std::strerror(err));
  return Ok();
}

}  // namespace velmora
