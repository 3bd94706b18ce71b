// What the fuzz targets share: a property check that names what failed, a
// coordinator that answers every request with the input, and an agent host
// connection that replies with it, both delivering the bytes in pieces the
// input chooses, so that decoders are fuzzed through the very calls the
// worker makes, without a network.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/socket.h"
#include "internal/platform/timefmt.h"

namespace velmora::fuzz {

// A property that must hold. When it does not, it is named on stderr and
// the run aborts, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond) ::velmora::fuzz::Check((cond), #cond, __FILE__, __LINE__)

inline void Check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// The same instant written the same way: what a round trip must keep.
inline bool SameTime(const Time& a, const Time& b) { return a == b && a.OffsetSeconds() == b.OffsetSeconds(); }

// The input as the target's own choices (leading bytes) and the text that
// follows them.
struct Input {
  Input(const uint8_t* data, size_t size) : rest(reinterpret_cast<const char*>(data), size) {}

  // The next leading byte, 0 when none is left.
  uint8_t Byte() {
    if (rest.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }

  std::string_view rest;
};

// Answers every request with status and body. With piece > 0 a streaming
// request gets the body through on_body in pieces of that many bytes, as a
// network delivers it; otherwise the whole body comes back in the response.
class AnsweringHttp final : public HttpClient {
 public:
  AnsweringHttp(std::string body, size_t piece, int status = 200)
      : body_(std::move(body)), piece_(piece), status_(status) {}

  Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    HttpResponse resp;
    resp.status = status_;
    resp.status_text = std::to_string(status_) + " " + StatusReason(status_);
    const bool ok = status_ >= 200 && status_ <= 299;
    if (!ok || !req.on_body || piece_ == 0) {
      resp.body = body_;
      return resp;
    }
    std::string_view left = body_;
    while (!left.empty()) {
      const size_t n = std::min(piece_, left.size());
      VELMORA_TRY(req.on_body(left.substr(0, n)));
      left.remove_prefix(n);
    }
    return resp;
  }

 private:
  std::string body_;
  size_t piece_;
  int status_;
};

// A connection whose peer sends reply, at most piece bytes a read (0: all
// at once), then closes; what is written to it is dropped.
class ScriptedConn final : public Conn {
 public:
  ScriptedConn(std::string reply, size_t piece) : reply_(std::move(reply)), piece_(piece) {}

  Status WriteAll(std::string_view) override { return Ok(); }
  Result<size_t> ReadSome(char* buf, size_t cap) override {
    size_t n = std::min(cap, reply_.size() - at_);
    if (piece_ > 0) n = std::min(n, piece_);
    std::memcpy(buf, reply_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status CloseWrite() override { return Ok(); }

 private:
  std::string reply_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace velmora::fuzz
