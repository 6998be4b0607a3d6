/*
 * Tests timefmt's RFC 3339 parser, saturating subtraction, UTC and local formatting, and now().
 * The local-format cases change the process's TZ through LocalZone and let libc's POSIX TZ rules
 * pick the offset. They depend on running one after another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "timefmt/timefmt.h"

namespace ostrel::timefmt {
namespace {

TEST(RFC3339, Valid) {
  struct Case {
    std::string in;
    std::int64_t sec;
    std::int32_t nsec;
  };
  // A zone offset is subtracted to reach UTC: 10:00+02:00 and 03:30-04:30 both land on the same
  // second as 08:00Z. In the last row, 253402300799 is 9999-12-31T23:59:59Z, and +23:59 moves it
  // 86340 s (23*3600 + 59*60) earlier.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-01T08:00:00Z", 1714550400, 0},
      {"2024-05-01T10:00:00+02:00", 1714550400, 0},
      {"2024-05-01T03:30:00-04:30", 1714550400, 0},
      {"2024-05-01T08:00:00.5Z", 1714550400, 500000000},
      {"2024-05-01T08:00:00.123456789Z", 1714550400, 123456789},
      {"2024-05-01T08:00:00.1234567891234Z", 1714550400, 123456789},  // digits past nine dropped
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59+23:59", 253402300799 - 86340, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    // ASSERT rather than EXPECT, so a failed parse stops before t is dereferenced.
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
  }
}

TEST(RFC3339, Invalid) {
  // The zone must be Z or a colon-separated offset with hours below 24 and minutes below 60. The
  // year must be four unsigned digits. Days are checked against the month and the leap-year rule:
  // 1900 is rejected here, while 2000-02-29 is accepted in Valid.
  for (const char* in : {
           "",
           "2024-05-01",
           "2024-05-01T08:00:00",   // no zone
           "2024-05-01t08:00:00Z",  // lower-case t
           "2024-05-01T08:00:00z",  // lower-case z
           "2024-05-01 08:00:00Z",
           "2024-05-01T08:00:00.Z",  // empty fraction
           "2024-05-01T08:00:00,5Z",
           "2024-05-01T08:00:00+0200",
           "2024-05-01T08:00:00+02:00 ",
           "2024-05-01T08:00:00ZZ",
           "2024-05-01T08:00:00+24:00",
           "2024-05-01T08:00:00+02:60",
           "2024-13-01T08:00:00Z",
           "2024-00-01T08:00:00Z",
           "2024-04-31T08:00:00Z",
           "2023-02-29T08:00:00Z",
           "1900-02-29T08:00:00Z",
           "2024-05-00T08:00:00Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T08:60:00Z",
           "2024-05-01T08:00:60Z",  // no leap second
           "+2024-05-01T08:00:00Z",
           "10000-05-01T08:00:00Z",
           "2024-5-01T08:00:00Z",
           "2024-05-01T08:00:0xZ",
           "2024-05-01T-8:00:00Z",
       }) {
    EXPECT_FALSE(parseRFC3339(in).has_value()) << in;
  }
}

// subSaturating gives a - b in nanoseconds as int64, clamped at the ends. {9223372036, 854775807}
// is exactly int64 max in nanoseconds, so one more nanosecond clamps.
TEST(Time, SubSaturating) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(subSaturating({10, 0}, {9, 500000000}), 500000000);
  EXPECT_EQ(subSaturating({9, 500000000}, {10, 0}), -500000000);
  EXPECT_EQ(subSaturating({9223372036, 854775807}, {0, 0}), kMax);
  EXPECT_EQ(subSaturating({9223372036, 854775808}, {0, 0}), kMax);
  EXPECT_EQ(subSaturating({kMax, 0}, {kMin, 0}), kMax);
  EXPECT_EQ(subSaturating({kMin, 0}, {kMax, 0}), kMin);
  // Int64 min is -9223372037 s + 145224192 ns, so this row is exact and the next, one nanosecond
  // lower, clamps.
  EXPECT_EQ(subSaturating({-9223372037, 145224192}, {0, 0}), kMin);
  EXPECT_EQ(subSaturating({-9223372037, 145224191}, {0, 0}), kMin);
}

// The fraction is truncated, not rounded: 999999999 ns still prints as 08:00:00.
TEST(Time, FormatUTCSecondsDropsFraction) {
  EXPECT_EQ(formatUTCSeconds({1714550400, 999999999}), "2024-05-01T08:00:00Z");
  EXPECT_EQ(formatUTCSeconds({-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatUTCSeconds({951782400, 0}), "2000-02-29T00:00:00Z");
}

// Sets TZ for the process for one test and restores it after.
class LocalZone {
 public:
  // Remembers whether TZ was set and its value, then sets the new zone. tzset makes libc reread TZ
  // before any formatting.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts TZ back as it was, unsetting it if it had been absent, and rereads it so later tests see
  // the old zone.
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Keeps an unset TZ apart from one that was set to an empty string.
  bool had_ = false;
};

TEST(Time, FormatLocalNano) {
  struct Case {
    const char* tz;
    Time t;
    std::string out;
  };
  // POSIX TZ signs are the reverse of RFC 3339: "XXX-2" is two hours east and prints +02:00, while
  // "XXX+5:30" prints -05:30. Trailing zeros of the fraction are trimmed, so 123456780 prints as
  // .12345678, and a zero fraction prints nothing.
  const Case cases[] = {
      {"UTC0", {1714550400, 0}, "2024-05-01T08:00:00Z"},
      {"UTC0", {1714550400, 500000000}, "2024-05-01T08:00:00.5Z"},
      {"UTC0", {1714550400, 1}, "2024-05-01T08:00:00.000000001Z"},
      {"UTC0", {1714550400, 123456780}, "2024-05-01T08:00:00.12345678Z"},
      {"XXX-2", {1714550400, 500000000}, "2024-05-01T10:00:00.5+02:00"},
      {"XXX+5:30", {1714550400, 0}, "2024-05-01T02:30:00-05:30"},
      {"XXX-2", {1714543200, 0}, "2024-05-01T08:00:00+02:00"},
      // A zone with summer time: the offset follows the instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1714550400, 0}, "2024-05-01T10:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1704067200, 0}, "2024-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // A fresh LocalZone per row, so TZ is restored at the end of each iteration.
    LocalZone zone(c.tz);
    EXPECT_EQ(formatLocalNano(c.t), c.out) << c.tz;
  }
}

TEST(Time, NowIsNearTheSystemClock) {
  Time t = now();
  std::int64_t sys = static_cast<std::int64_t>(std::time(nullptr));
  // Allows two seconds between the two clock reads, for a second boundary falling between them.
  EXPECT_LE(std::llabs(t.sec - sys), 2);
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1000000000);
}

}  // namespace
}  // namespace ostrel::timefmt
