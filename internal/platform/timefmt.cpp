/*
 * Converts between instants and RFC 3339 text with its own day-count arithmetic, asking the C
 * library only for the local zone's offset. An instant is Unix seconds plus nanoseconds in
 * 0..999999999, and the factories and arithmetic here end in FromUnix, which keeps that range. The
 * offset travels beside the instant: writing adds it to get the local clock, and parsing subtracts
 * it again. Parsing reads the whole layout before it checks the date and clock ranges, so a
 * malformed text is reported as such first. Sums in nanoseconds use 128 bits and are clamped when
 * narrowed.
 */
#include "internal/platform/timefmt.h"

#include <ctime>
#include <limits>

#include "internal/platform/text.h"

namespace velmora {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Only quoted in error messages. The accepted layout is fixed by the sequence of calls in
// ParseRFC3339.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds toward negative infinity, where C++ division rounds toward zero. Second -1 must fall in
// day -1, not day 0, so that the time of day left over is 86399 and not negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); valid for every year, unlike timegm, which is what year 1 needs.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Taking off 399 makes the truncating division round down for negative years: -1 gives era -1
  // and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0: 1 March gives 0 and 1 January gives 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so the epoch comes out as 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of DaysFromCivil. For z = 0 the shifted day 719468 lies in era 4 with doe 135080, which
// gives yoe 369, doy 306 and mp 10: 1 January, and 1970 once the year is moved back from its March
// start.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. The last term matters only on the era's final
  // day, 146096, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must already be in 1..12, because it indexes the table.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int64_t Clamp(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The width is a minimum and does not count the sign: 7 at width 2 gives "07", and a longer number
// is written in full.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Gives the offset in force at that instant, not the present one, so summer time is followed. If
// the conversion fails the offset is 0.
int32_t LocalOffsetAt(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Sequential reader of the fixed layout; failures name the layout element
// that did not match, the way Go's time.Parse reports them.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Moves pos_ and sets out only on success. After a failure Rest() still starts at the beginning
  // of the element, so the error quotes the whole element and not just the bad character.
  bool Digits(int count, const char* elem, int& out) {
    if (pos_ + count > text_.size()) return Mismatch(elem);
    int v = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return Mismatch(elem);
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }
  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return Mismatch(std::string(1, c).c_str());
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool PeekDigitAt(size_t ahead) const {
    return pos_ + ahead < text_.size() && text_[pos_ + ahead] >= '0' && text_[pos_ + ahead] <= '9';
  }
  // Has no bounds check; call it only after a successful peek.
  void Skip() { ++pos_; }
  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

  // Returns false so that a reader can record the error and fail in one statement.
  bool Mismatch(const char* elem) {
    err_ = Error("parsing time " + Quote(text_) + " as " + Quote(kLayout) + ": cannot parse " +
                 Quote(Rest()) + " as " + Quote(elem));
    return false;
  }
  bool Fail(std::string_view what) {
    err_ = Error("parsing time " + Quote(text_) + ": " + std::string(what));
    return false;
  }
  const Error& err() const { return err_; }

 private:
  // Not owned: the text must outlive the parser.
  std::string_view text_;
  size_t pos_ = 0;
  Error err_;
};

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  // Comparison works field by field, so an instant needs a single representation. For (0, -1) the
  // floor is -1, giving second -1 and 999999999 nanoseconds.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += FloorDiv(nsec, kNanosPerSecond);
    nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnixNanosLocal(int64_t ns) {
  int64_t sec = FloorDiv(ns, kNanosPerSecond);
  int32_t nsec = static_cast<int32_t>(ns - sec * kNanosPerSecond);
  return FromUnix(sec, nsec, LocalOffsetAt(sec));
}

Time Time::NowUTC() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = FloorDiv(ns, kNanosPerSecond);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * kNanosPerSecond), 0);
}

Time Time::NowLocal() {
  Time now = NowUTC();
  return FromUnix(now.sec_, now.nsec_, LocalOffsetAt(now.sec_));
}

std::string Time::RFC3339() const {
  // The shift comes before the split into day and time, since an offset can move the date.
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t of_day = local - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);

  std::string out;
  // The longest form with a four-digit year: 19 characters, a dot and nine digits, then six for
  // the offset.
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += 'T';
  AppendPadded(out, of_day / 3600, 2);
  out += ':';
  AppendPadded(out, of_day / 60 % 60, 2);
  out += ':';
  AppendPadded(out, of_day % 60, 2);
  if (nsec_ != 0) {
    // Leading zeros are significant and must be restored before the trailing ones are cut: 120000
    // becomes "000120000", then "00012". A non-zero value guarantees that the trimming stops at a
    // digit.
    std::string frac = std::to_string(nsec_);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t minutes = offset_ / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  Parser p(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first failure, so err() describes the earliest element that did not
  // match.
  if (!(p.Digits(4, "2006", year) && p.Literal('-') && p.Digits(2, "01", month) && p.Literal('-') &&
        p.Digits(2, "02", day) && p.Literal('T') && p.Digits(2, "15", hour) && p.Literal(':') &&
        p.Digits(2, "04", minute) && p.Literal(':') && p.Digits(2, "05", second))) {
    return Fail(p.err());
  }
  int32_t nsec = 0;
  // The dot is consumed only when a digit follows. In "25.Z" it stays, and the zone check below
  // rejects it.
  if (p.Peek('.') && p.PeekDigitAt(1)) {
    p.Skip();
    int digits = 0;
    int64_t frac = 0;
    while (p.PeekDigitAt(0)) {
      // Stopping at nine digits keeps frac below 10^9, so it fits in int32_t.
      if (++digits > 9) {
        p.Fail("fractional second has more than 9 digits");
        return Fail(p.err());
      }
      frac = frac * 10 + (p.Rest()[0] - '0');
      p.Skip();
    }
    // Scales to nanoseconds: ".5" is read as 5 and multiplied by ten eight times, giving
    // 500000000.
    for (int i = digits; i < 9; ++i) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (p.Peek('Z')) {
    p.Skip();
  } else if (p.Peek('+') || p.Peek('-')) {
    // The sign must be noted before Skip moves past it.
    const bool west = p.Peek('-');
    p.Skip();
    int oh = 0, om = 0;
    if (!(p.Digits(2, "Z07:00", oh) && p.Literal(':') && p.Digits(2, "Z07:00", om))) {
      return Fail(p.err());
    }
    if (oh > 23) {
      p.Fail("timezone hour out of range");
      return Fail(p.err());
    }
    if (om > 59) {
      p.Fail("timezone minute out of range");
      return Fail(p.err());
    }
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (west ? -1 : 1);
  } else {
    p.Mismatch("Z07:00");
    return Fail(p.err());
  }
  if (!p.AtEnd()) {
    p.Fail("extra text: " + Quote(p.Rest()));
    return Fail(p.err());
  }

  const char* range_error = nullptr;
  // The month is tested first because DaysIn uses it as an index. Digits accepts no sign, so the
  // clock fields need only an upper limit.
  if (month < 1 || month > 12) {
    range_error = "month out of range";
  } else if (day < 1 || day > DaysIn(month, year)) {
    range_error = "day out of range";
  } else if (hour > 23) {
    range_error = "hour out of range";
  } else if (minute > 59) {
    range_error = "minute out of range";
  } else if (second > 59) {
    range_error = "second out of range";
  }
  if (range_error != nullptr) {
    p.Fail(range_error);
    return Fail(p.err());
  }

  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nsec, offset);
}

int64_t Time::UnixNanos() const {
  return Clamp(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

// The remainder takes the sign of the total, so a negative one borrows a second: 10.9 s plus -11 s
// is -100000000 ns, stored as second -1 and 900000000 ns. The offset is kept as it was, even if
// the sum crosses a summer-time change.
Time Time::Add(std::chrono::nanoseconds d) const {
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + d.count();
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return FromUnix(Clamp(sec), static_cast<int32_t>(nsec), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return std::chrono::nanoseconds(Clamp(diff));
}

namespace {
class SystemClock final : public WallClock {
 public:
  Time Now() const override { return Time::NowUTC(); }
};
}  // namespace

const WallClock& SystemWallClock() {
  // Built on the first call, with thread-safe initialization, and shared by every caller.
  static const SystemClock clock;
  return clock;
}

}  // namespace velmora
