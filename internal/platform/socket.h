// Stream sockets: connect to a Unix-domain path or a TCP host:port with a
// connect timeout; write all and read with an absolute deadline. One Conn per
// exchange; closed on destruction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velmora {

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
  int fd() const { return fd_.get(); }

 private:
  FileHandle fd_;
  std::optional<Deadline> deadline_;
};

// timeout <= 0: no bound on connecting.
[[nodiscard]] Result<Conn> DialUnix(const std::string& path, Duration timeout);
[[nodiscard]] Result<Conn> DialTCP(const std::string& host_port, Duration timeout);

// A listening Unix socket (tests and doubles). Removes a stale socket file first.
[[nodiscard]] Result<FileHandle> ListenUnix(const std::string& path);

}  // namespace velmora
