// Stream sockets: connect to a Unix-domain path or a TCP host:port with a
// connect timeout; write all and read with an absolute deadline. One Conn per
// exchange; closed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velmora {

// "i/o timeout": a connect, read or write that ran past its bound.
extern const Error ErrIOTimeout;

class Conn {
 public:
  Conn() = default;
  explicit Conn(FileHandle fd) : fd_(std::move(fd)) {}
  virtual ~Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // No deadline: block until done. Past the deadline: error text ends in
  // "i/o timeout".
  void SetDeadline(std::optional<Deadline> at) { deadline_ = at; }
  [[nodiscard]] virtual Status WriteAll(std::string_view data);
  // Reads what is available (at least 1 byte) into buf; 0 at end of stream.
  [[nodiscard]] virtual Result<size_t> ReadSome(char* buf, size_t cap);
  // Tells the peer no more data follows (its reads see end of stream).
  [[nodiscard]] virtual Status CloseWrite();
  int fd() const { return fd_.get(); }

 private:
  FileHandle fd_;
  std::optional<Deadline> deadline_;
};

// Connects to a Unix socket path ("@name": abstract namespace). timeout <= 0:
// no bound on connecting. Errors: "dial unix /p: connect: No such file or
// directory", "dial unix /p: i/o timeout".
[[nodiscard]] Result<Conn> DialUnix(const std::string& path, Duration timeout);
// Connects to "host:port" ("[::1]:80"; a leading "tcp://" is ignored), trying
// each resolved address in turn within the one timeout. Errors: "dial tcp
// 127.0.0.1:1: connect: Connection refused", "dial tcp 10.0.0.1:80: i/o
// timeout", "dial tcp: lookup nohost: <resolver message>".
[[nodiscard]] Result<Conn> DialTCP(const std::string& host_port, Duration timeout);

// A listening Unix socket. A socket file left by a process that is gone is
// removed first; a live one is not taken over. The socket file is the
// owner's alone (0600) whatever the umask.
[[nodiscard]] Result<FileHandle> ListenUnix(const std::string& path);
// The user of the process that connected to a Unix socket, as it was when it
// connected (SO_PEERCRED).
[[nodiscard]] Result<uid_t> PeerUID(int fd);
// A listening TCP socket; "127.0.0.1:0" picks a free port (see LocalPort).
[[nodiscard]] Result<FileHandle> ListenTCP(const std::string& host_port);
// The local port of a bound TCP socket.
[[nodiscard]] Result<int> LocalPort(int fd);
// Waits for one connection on a listening socket; fails with the context's
// error when it ends first.
[[nodiscard]] Result<Conn> Accept(const Context& ctx, int listen_fd);

}  // namespace velmora
