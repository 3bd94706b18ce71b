#include "internal/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

const Error ErrIOTimeout = Error::Sentinel("i/o timeout");

namespace {

std::optional<Deadline> DeadlineAfter(Duration timeout) {
  if (timeout <= Duration::zero()) return std::nullopt;
  return DeadlineIn(timeout);
}

bool Passed(const std::optional<Deadline>& at) { return at && Clock::now() >= *at; }

// Waits for a socket without any context: only the deadline ends the wait.
Result<short> WaitSocket(int fd, short events, std::optional<Deadline> until) {
  Result<short> r = WaitFd(Context::Background(), fd, events, until);
  if (!r && IsError(r.error(), ErrDeadlineExceeded)) return Fail(ErrIOTimeout);
  return r;
}

// Non-blocking connect bounded by `until`; errors are "connect: ..." or
// ErrIOTimeout, for the caller to prefix.
Status ConnectBounded(int fd, const sockaddr* addr, socklen_t len, std::optional<Deadline> until) {
  if (::connect(fd, addr, len) == 0) return Ok();
  // After EINTR the connection still proceeds asynchronously.
  if (errno != EINPROGRESS && errno != EINTR) return Fail(SysError("connect", errno));
  for (;;) {
    Result<short> ready = WaitSocket(fd, POLLOUT, until);
    if (!ready) return Fail(ready.error());
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return Fail(SysError("getsockopt", errno));
    if (err == 0) return Ok();
    if (err != EINPROGRESS && err != EALREADY) return Fail(SysError("connect", err));
  }
}

Result<sockaddr_un> UnixAddr(const std::string& path, socklen_t* len) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(Error(ErrnoText(EINVAL)));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return addr;
}

std::string NumericAddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port", a leading scheme such as "tcp://" dropped.
Result<HostPort> SplitHostPort(std::string_view addr) {
  const std::string whole(addr);
  auto missing = [&] { return Fail("address " + whole + ": missing port in address"); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing();
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail("address " + whole + ": missing ']' in address");
    if (close + 1 != colon) return missing();
    hp.host = std::string(addr.substr(1, close - 1));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return Fail("address " + whole + ": too many colons in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

std::string_view StripScheme(std::string_view addr) {
  size_t scheme = addr.find("://");
  if (scheme != std::string_view::npos) addr.remove_prefix(scheme + 3);
  while (addr.size() > 1 && addr.back() == '/') addr.remove_suffix(1);
  return addr;
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

Result<AddrInfoList*> Resolve(const HostPort& hp, int flags, AddrInfoList* out) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &out->head);
  if (rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail("lookup " + hp.host + ": " + cause);
  }
  return out;
}

}  // namespace

Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (Passed(deadline_)) return Fail(Wrap("write", ErrIOTimeout));
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("write", errno));
    Result<short> ready = WaitSocket(fd_.get(), POLLOUT, deadline_);
    if (!ready) return Fail(Wrap("write", ready.error()));
  }
  return Ok();
}

Result<size_t> Conn::ReadSome(char* buf, size_t cap) {
  if (cap == 0) return size_t(0);
  for (;;) {
    // As with an expired deadline elsewhere, buffered data does not count.
    if (Passed(deadline_)) return Fail(Wrap("read", ErrIOTimeout));
    ssize_t n = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("read", errno));
    Result<short> ready = WaitSocket(fd_.get(), POLLIN, deadline_);
    if (!ready) return Fail(Wrap("read", ready.error()));
  }
}

Status Conn::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Fail(SysError("shutdown", errno));
  return Ok();
}

Result<Conn> DialUnix(const std::string& path, Duration timeout) {
  const std::string prefix = "dial unix " + path;
  socklen_t len = 0;
  Result<sockaddr_un> addr = UnixAddr(path, &len);
  if (!addr) return Fail(Wrap(prefix, addr.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Wrap(prefix, SysError("socket", errno)));
  FileHandle handle(fd);
  Status st = ConnectBounded(fd, reinterpret_cast<const sockaddr*>(&*addr), len, DeadlineAfter(timeout));
  if (!st) return Fail(Wrap(prefix, st.error()));
  return Conn(std::move(handle));
}

Result<Conn> DialTCP(const std::string& host_port, Duration timeout) {
  const std::optional<Deadline> until = DeadlineAfter(timeout);
  std::string_view addr = StripScheme(host_port);
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) return Fail(Wrap("dial tcp " + std::string(addr), hp.error()));
  AddrInfoList list;
  Result<AddrInfoList*> resolved = Resolve(*hp, AI_NUMERICSERV, &list);
  if (!resolved) return Fail(Wrap("dial tcp", resolved.error()));
  Error first;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    const std::string prefix = "dial tcp " + NumericAddr(ai->ai_addr, ai->ai_addrlen);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (first.Empty()) first = Wrap(prefix, SysError("socket", errno));
      continue;
    }
    FileHandle handle(fd);
    Status st = ConnectBounded(fd, ai->ai_addr, ai->ai_addrlen, until);
    if (st) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Conn(std::move(handle));
    }
    if (first.Empty()) first = Wrap(prefix, st.error());
    if (IsError(st.error(), ErrIOTimeout)) break;  // the one timeout is spent
  }
  if (first.Empty()) first = Error("dial tcp " + std::string(addr) + ": no addresses");
  return Fail(first);
}

Result<FileHandle> ListenUnix(const std::string& path) {
  const std::string prefix = "listen unix " + path;
  socklen_t len = 0;
  Result<sockaddr_un> addr = UnixAddr(path, &len);
  if (!addr) return Fail(Wrap(prefix, addr.error()));
  struct stat st;
  if (path[0] != '@' && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // Only a socket nobody answers on is stale.
    Result<Conn> live = DialUnix(path, std::chrono::seconds(1));
    if (live) return Fail(Wrap(prefix, SysError("bind", EADDRINUSE)));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(prefix, SysError("socket", errno)));
  FileHandle handle(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    return Fail(Wrap(prefix, SysError("bind", errno)));
  }
  // bind made the file by the umask. Until listen, every connection is
  // refused, so no one reaches the socket before it is the owner's alone.
  if (path[0] != '@' && ::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(Wrap(prefix, PathError("chmod", path, err)));
  }
  if (::listen(fd, 128) != 0) return Fail(Wrap(prefix, SysError("listen", errno)));
  return handle;
}

Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(SysError("getsockopt", errno));
  return cred.uid;
}

Result<FileHandle> ListenTCP(const std::string& host_port) {
  const std::string prefix = "listen tcp " + host_port;
  Result<HostPort> hp = SplitHostPort(StripScheme(host_port));
  if (!hp) return Fail(Wrap(prefix, hp.error()));
  AddrInfoList list;
  Result<AddrInfoList*> resolved = Resolve(*hp, AI_PASSIVE | AI_NUMERICSERV, &list);
  if (!resolved) return Fail(Wrap(prefix, resolved.error()));
  addrinfo* ai = list.head;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(prefix, SysError("socket", errno)));
  FileHandle handle(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) return Fail(Wrap(prefix, SysError("bind", errno)));
  if (::listen(fd, 128) != 0) return Fail(Wrap(prefix, SysError("listen", errno)));
  return handle;
}

Result<int> LocalPort(int fd) {
  sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SysError("getsockname", errno));
  }
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return Fail("getsockname: not a TCP socket");
}

Result<Conn> Accept(const Context& ctx, int listen_fd) {
  for (;;) {
    Result<short> ready = WaitFd(ctx, listen_fd, POLLIN);
    if (!ready) return Fail(ready.error());
    // A connection dropped between poll and accept must not block us here.
    int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Conn(FileHandle(fd));
    // Another acceptor may have won, or the peer gave up already.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    return Fail(SysError("accept", errno));
  }
}

}  // namespace velmora
