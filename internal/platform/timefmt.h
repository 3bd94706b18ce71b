// Time: an instant with the zone offset it was read or created with, able to
// represent the zero time (0001-01-01T00:00:00Z). Written and read as RFC 3339
// with up to nine fraction digits. A plain value; safe across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velmora {

class Time {
 public:
  // The zero time: year 1, January 1, 00:00:00 UTC.
  Time() = default;

  // Instant from Unix seconds and nanoseconds (0..999999999), shown at the
  // given offset east of UTC in seconds.
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0);
  // Nanoseconds since the Unix epoch, shown in the local zone's offset at
  // that instant (lease expiries from events).
  static Time FromUnixNanosLocal(int64_t ns);
  static Time NowUTC();
  static Time NowLocal();

  // "2026-12-20T04:54:25.5+01:00"; zero fraction has no dot; "Z" for UTC.
  std::string RFC3339() const;
  // Accepts "Z" or ±hh:mm, a fraction of 1 to 9 digits.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the epoch; saturates outside the int64 range.
  int64_t UnixNanos() const;

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Instants compare; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  // The same instant shown with the same offset: written the same.
  friend bool Identical(const Time& a, const Time& b) { return a == b && a.offset_ == b.offset_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Wall clock, injectable where a test needs to control "now".
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Time Now() const = 0;  // UTC
};
// The system clock.
const WallClock& SystemWallClock();

}  // namespace velmora
