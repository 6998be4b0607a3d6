/*
 * Checks parseDuration against two tables. Each valid input must parse with no error to an exact
 * nanosecond count, and each invalid input must give its exact error text and a zero duration.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "timefmt/timefmt.h"

namespace ostrel::timefmt {
namespace {

TEST(Duration, Valid) {
  struct Case {
    std::string in;
    std::int64_t ns;
  };
  // One second in nanoseconds, so 90 * s is the expected value for "1m30s".
  constexpr std::int64_t s = 1000000000;
  // Worked values: "1h2m3s4ms5us6ns" is 3723 s plus 4005006 ns, giving 3723004005006.
  // "1.0000000001h" adds 1e-10 h, which is 360 ns. The last row reaches int64 max exactly: 2562047
  // h is 9223369200 s, and 47m16.854775807s adds the remaining 2836.854775807 s.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"30s", 30 * s},
      {"1m30s", 90 * s},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * s},
      {"-2m", -120 * s},
      {"+1h", 3600 * s},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"1\xce\xbcs", 1000},  // U+03BC Greek mu
      {"3us", 3000},
      {"1.9ns", 1},  // below the nanosecond: dropped
      {"1.0000000001h", 3600 * s + 360},
      {"0.3333333333333333333333h", 1200 * s},  // long fractions are read, not overflowed
      {"1s1s", 2 * s},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    // The error is printed with its text when a valid case unexpectedly fails, so the failing
    // input and message show together.
    auto [d, err] = parseDuration(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(d.count(), c.ns) << c.in;
  }
}

// The unit runs until the next digit or dot, so "1s-1s" fails on unit "s-" and "1s " on "s ".
// Non-printable bytes and quotes come back escaped inside the message. "2562047h48m" is just past
// the int64 maximum of 2562047h47m16.854775807s.
TEST(Duration, Invalid) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s-1s", "time: unknown unit \"s-\" in duration \"1s-1s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"1\"s", "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto [d, err] = parseDuration(c.in);
    EXPECT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.message);
    // A failed parse must also leave the duration at zero, not a partial sum.
    EXPECT_EQ(d.count(), 0) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::timefmt
