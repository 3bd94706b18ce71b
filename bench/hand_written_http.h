// The floor of an HTTP request, for the benchmarks that set the client's
// cost beside it: requests written as bytes on one kept-alive loopback
// connection, each answer read to the end of its Content-Length body. Any
// failure ends the benchmark (floor: ... on standard error, exit 1).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/http.h"

namespace velmora::bench {

[[noreturn]] inline void FloorFailed(const char* what) {
  std::fprintf(stderr, "floor: %s\n", what);
  std::exit(1);
}

// A write may take only part of the bytes, so the loop goes on from what was accepted; an empty
// string writes nothing.
inline void WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) FloorFailed("write failed");
    off += size_t(n);
  }
}

class HandWrittenHttp {
 public:
  // base: "http://127.0.0.1:PORT".
  explicit HandWrittenHttp(const std::string& base) {
    const size_t colon = base.rfind(':');
    host_ = base.substr(base.find("//") + 2);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(base.c_str() + colon + 1)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) FloorFailed("cannot connect");
  }
  ~HandWrittenHttp() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  HandWrittenHttp(const HandWrittenHttp&) = delete;
  HandWrittenHttp& operator=(const HandWrittenHttp&) = delete;

  // The answer's status.
  int Exchange(const HttpRequest& req) {
    // The search starts past "//", so it finds the slash after the host. The URL needs a path:
    // without one, substr throws.
    const size_t path = req.url.find('/', req.url.find("//") + 2);
    std::string text = req.method + " " + req.url.substr(path) + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
    if (req.body) text += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
    text += "\r\n";
    if (req.body) text += *req.body;
    WriteAll(fd_, text);
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = pending_.substr(0, head_end);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line; the 17 below is this
    // string's length, and stoul skips the space after the colon.
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) FloorFailed("an answer without Content-Length");
    // A head of 100 bytes with a length of 20 ends at 124, the blank line's four bytes included.
    const size_t end = head_end + 4 + std::stoul(head.substr(at + 17));
    while (pending_.size() < end) Fill();
    const int status = std::atoi(pending_.c_str() + pending_.find(' ') + 1);
    // Erased only after the status is read from it; bytes past this answer stay for the next
    // Exchange.
    pending_.erase(0, end);
    return status;
  }

 private:
  // Appends whatever one read brings, so callers loop until they have enough.
  void Fill() {
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) FloorFailed("the coordinator hung up");
    pending_.append(buf, size_t(n));
  }

  std::string host_;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace velmora::bench
