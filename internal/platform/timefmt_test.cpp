/*
 * Checks that instants survive writing, parsing and arithmetic, mostly through tables that spell
 * the same few moments with different fractions and offsets. Writing and parsing are first tested
 * separately against fixed numbers, then together as a round trip, so an error shared by both
 * directions cannot hide. The zone test changes the TZ variable of the whole process and puts it
 * back before it checks its results. The last test reads the real clock and so allows some
 * tolerance.
 */
#include "internal/platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace velmora {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kDec20 = 1797738865;  // 2026-12-20T03:54:25Z

TEST(TimeTest, WritesRFC3339) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  };
  // The offset shifts the clock and can change the date: 03:54:25 less 5:30 is 22:24:25 on the
  // 19th. The 3208-second offset moves the clock by its full value, while the suffix shows only
  // the whole 53 minutes.
  const Case kCases[] = {
      {"zero time", Time(), "0001-01-01T00:00:00Z"},
      {"epoch", Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {"half second east", Time::FromUnix(kDec20, 500'000'000, 3600), "2026-12-20T04:54:25.5+01:00"},
      {"nine digits", Time::FromUnix(kDec20, 123'456'789), "2026-12-20T03:54:25.123456789Z"},
      {"trailing zeros dropped", Time::FromUnix(kDec20, 120'000), "2026-12-20T03:54:25.00012Z"},
      {"west half hour", Time::FromUnix(kDec20, 0, -(5 * 3600 + 1800)), "2026-12-19T22:24:25-05:30"},
      {"date line", Time::FromUnix(kDec20, 0, 14 * 3600), "2026-12-20T17:54:25+14:00"},
      {"seconds of offset dropped", Time::FromUnix(kDec20, 0, 53 * 60 + 28), "2026-12-20T04:47:53+00:53"},
      {"leap day", Time::FromUnix(1709164800, 0), "2024-02-29T00:00:00Z"},
      {"last second of 9999", Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {"before epoch", Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {"negative nanos normalised", Time::FromUnix(0, -1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.RFC3339(), c.want);
  }
}

TEST(TimeTest, ParsesValidRows) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  };
  // Several rows spell kDec20 with different offsets, so their seconds must agree while the stored
  // offset differs. "-00:00" is read as plain UTC. The year 2000 has a leap day because it is
  // divisible by 400.
  static const Case kCases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroSec, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-20T04:54:25.5+01:00", kDec20, 500'000'000, 3600},
      {"2026-12-20T03:54:25.123456789Z", kDec20, 123'456'789, 0},
      {"2026-12-20T03:54:25.1Z", kDec20, 100'000'000, 0},
      {"2026-12-19T22:24:25-05:30", kDec20, 0, -19800},
      {"2026-12-20T03:54:25-00:00", kDec20, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = Time::ParseRFC3339(c.in);
    // ASSERT leaves the test on failure, which is needed here because the lines below dereference
    // t.
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->UnixSeconds(), c.sec);
    EXPECT_EQ(t->Nanos(), c.nsec);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(TimeTest, RejectsInvalidRows) {
  struct Case {
    const char* in;
    const char* want;  // exact error text, or nullptr when any error will do
  };
  // Letters must be upper case, a dot needs a digit after it, and the offset needs its colon. 1900
  // is divisible by 100 but not by 400, so its 29 February is refused.
  static const Case kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-20 03:54:25Z",
       R"(parsing time "2026-12-20 03:54:25Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:54:25Z" as "T")"},
      {"2026-12-20T03:54:25", nullptr},
      {"2026-12-20t03:54:25Z", nullptr},
      {"2026-12-20T03:54:25z", nullptr},
      {"2026-1-20T03:54:25Z", nullptr},
      {"2026-12-20T03:54:25.Z", nullptr},
      {"2026-12-20T03:54:25.1234567890Z", nullptr},
      {"2026-12-20T03:54:25+0100", nullptr},
      {"2026-12-20T03:54:25+01", nullptr},
      {"2026-12-20T03:54:25Z ", R"(parsing time "2026-12-20T03:54:25Z ": extra text: " ")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", nullptr},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-04-00T00:00:00Z", nullptr},
      {"2026-04-01T24:00:00Z", R"(parsing time "2026-04-01T24:00:00Z": hour out of range)"},
      {"2026-04-01T00:60:00Z", R"(parsing time "2026-04-01T00:60:00Z": minute out of range)"},
      {"2026-04-01T00:00:60Z", R"(parsing time "2026-04-01T00:00:60Z": second out of range)"},
      {"2026-04-01T00:00:00+24:00", R"(parsing time "2026-04-01T00:00:00+24:00": timezone hour out of range)"},
      {"2026-04-01T00:00:00+01:60", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = Time::ParseRFC3339(c.in);
    // The streamed value is evaluated only when the assertion fails, which is when t holds a time
    // that can be printed.
    ASSERT_FALSE(t.has_value()) << t->RFC3339();
    if (c.want != nullptr) {
      EXPECT_EQ(t.error().Text(), c.want);
    }
  }
}

TEST(TimeTest, RoundTripKeepsInstantAndOffset) {
  // Only texts in the writer's own form come back unchanged: no trailing zeros in the fraction,
  // and "Z" for a zero offset. "-00:00" would return as "Z".
  for (const char* text : {"2026-12-20T04:54:25.5+01:00", "0001-01-01T00:00:00Z", "2026-06-01T00:00:00.000000001-09:30"}) {
    SCOPED_TRACE(text);
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->RFC3339(), text);
  }
  auto east = Time::ParseRFC3339("2026-12-20T04:54:25.5+01:00");
  auto utc = Time::ParseRFC3339("2026-12-20T03:54:25.5Z");
  ASSERT_TRUE(east && utc);
  EXPECT_EQ(*east, *utc);  // same instant, different offsets
  EXPECT_EQ(east->UTC().RFC3339(), "2026-12-20T03:54:25.5Z");
  // One hour after midnight at +01:00 is midnight UTC, so this is the zero time although its
  // offset is not 0.
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T01:00:00+01:00")->IsZero());
}

TEST(TimeTest, ArithmeticSaturates) {
  Time t = Time::FromUnix(10, 900'000'000, 3600);
  // The fraction carries into the seconds: 10.9 s + 0.2 s = 11.1 s.
  Time later = t.Add(nanoseconds(200'000'000));
  EXPECT_EQ(later.UnixSeconds(), 11);
  EXPECT_EQ(later.Nanos(), 100'000'000);
  EXPECT_EQ(later.OffsetSeconds(), 3600);
  // 10.9 s - 11 s = -0.1 s, held as second -1 plus 900000000 ns, because the nanoseconds are never
  // negative.
  Time earlier = t.Add(-seconds(11));
  EXPECT_EQ(earlier.UnixSeconds(), -1);
  EXPECT_EQ(earlier.Nanos(), 900'000'000);
  EXPECT_EQ(later.Sub(t), nanoseconds(200'000'000));
  EXPECT_EQ(t.Sub(later), nanoseconds(-200'000'000));
  EXPECT_EQ(t.UnixNanos(), 10'900'000'000);

  // Year 1 lies about 6.2e19 ns before the epoch, beyond the int64 limit of about 9.2e18, so
  // results that involve it stop at the limits. The ordering check still holds because comparison
  // uses the seconds directly.
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Time().UnixNanos(), kMin);
  EXPECT_EQ(Time().Sub(t).count(), kMin);
  EXPECT_EQ(t.Sub(Time()).count(), kMax);
  EXPECT_LT(Time(), t);
}

TEST(TimeTest, LocalOffsetFollowsTheInstant) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards saved
  // only tells whether the variable was set.
  std::string old = saved ? saved : "";
  // A POSIX rule needs no time-zone database: CET in winter, CEST in summer.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library reread TZ before the conversions below.
  tzset();
  // POSIX offsets count westward, so "CET-1" is one hour east of UTC. Both instants are noon UTC,
  // which gives 13:00 in winter and 14:00 in summer.
  Time winter = Time::FromUnixNanosLocal(1768478400LL * 1'000'000'000 + 5);
  Time summer = Time::FromUnixNanosLocal(1784116800LL * 1'000'000'000);
  Time before_epoch = Time::FromUnixNanosLocal(-1);
  // The zone is restored before the expectations, so even a failure leaves it as it was for later
  // tests. The times already carry their offsets and are unaffected. An unset TZ is removed again,
  // since an empty one would mean something else.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(winter.RFC3339(), "2026-01-15T13:00:00.000000005+01:00");
  EXPECT_EQ(summer.RFC3339(), "2026-07-15T14:00:00+02:00");
  // The nanosecond before the epoch belongs to second -1.
  EXPECT_EQ(before_epoch.UnixSeconds(), -1);
  EXPECT_EQ(before_epoch.Nanos(), 999'999'999);
}

TEST(TimeTest, SystemClockIsUTCAndCurrent) {
  Time now = SystemWallClock().Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  // The two clocks are read at slightly different moments, so a gap below five seconds is
  // accepted.
  EXPECT_LT(std::abs(now.UnixSeconds() - static_cast<int64_t>(std::time(nullptr))), 5);
}

}  // namespace
}  // namespace velmora
