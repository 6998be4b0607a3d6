// RFC 3339 date-times, the clock and the two text forms we write.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "timefmt/timefmt.h"

namespace ostrel::timefmt {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // falls at the year's end. For 2000-03-01, era is 5, yoe and doy are 0, and the result is 730485
  // - 719468 = 11017.
  y -= m <= 2;
  // Floors toward negative infinity, so years before 0 land in the right 400-year (146097-day)
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civilFromDays(std::int64_t z) {
  // Inverse of daysFromCivil: the shift makes day 0 fall on 0000-03-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds one year back for January and February, which the March-based count placed in the year
  // before.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Requires m in 1..12; parseRFC3339 checks the month before calling.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos]; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checked first, so short text gives -1 instead of reading past the end.
  if (pos + n > s.size()) {
    return -1;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return -1;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Appends YYYY-MM-DDThh:mm:ss for the given seconds (already shifted to the
// wanted zone).
void appendCivil(std::string& out, std::int64_t sec) {
  std::int64_t days = sec / 86400;
  // Floor division: a sec of -1 gives days -1 and rem 86399, that is 1969-12-31T23:59:59.
  std::int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.y), c.m, c.d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

Time now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

// Strict: upper-case "T" and "Z" only, two-digit fields, seconds 00..59 (no
// leap second), a fraction of one or more digits (beyond nine they are read and
// dropped), offsets up to 23:59.
std::optional<Time> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05 is 19 bytes, then the fraction and the zone.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // The size check guarantees s holds 20 bytes, so every fixed field, and s[19] below, is in
  // range.
  int year = digits(s, 0, 4);
  int mon = digits(s, 5, 2);
  int day = digits(s, 8, 2);
  int hour = digits(s, 11, 2);
  int min = digits(s, 14, 2);
  int sec = digits(s, 17, 2);
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 59) {
    return std::nullopt;
  }
  // Runs only after mon is checked to be 1..12, which daysIn's table index needs.
  if (static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(mon))) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit weighs a tenth of the one before: ".5" gives 500000000. After nine digits scale
    // reaches 0, so further digits add nothing.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2);
    int om = digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  return Time{days * 86400 + hour * 3600 + min * 60 + sec - offset, nsec};
}

std::int64_t subSaturating(const Time& b, const Time& a) {
  // 128-bit arithmetic means the seconds difference times 1e9 cannot overflow before the clamping.
  __extension__ using Wide = __int128;
  Wide d = (static_cast<Wide>(b.sec) - a.sec) * 1000000000 + (b.nsec - a.nsec);
  if (d > INT64_MAX) {
    return INT64_MAX;
  }
  if (d < INT64_MIN) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(d);
}

std::string formatUTCSeconds(const Time& t) {
  std::string out;
  appendCivil(out, t.sec);
  out.push_back('Z');
  return out;
}

std::string formatLocalNano(const Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  tm local{};
  long gmtoff = 0;
  // If localtime_r fails, gmtoff stays 0 and the text comes out as UTC with "Z".
  if (localtime_r(&secs, &local) != nullptr) {
    gmtoff = local.tm_gmtoff;
  }
  std::string out;
  out.reserve(40);
  appendCivil(out, t.sec + gmtoff);
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nsec));
    std::string_view f(frac);
    // Trailing zeros are trimmed, so 500000000 ns prints ".5". Because nsec is non-zero, a
    // non-zero digit stops the loop.
    while (f.back() == '0') {
      f.remove_suffix(1);
    }
    out.append(f);
  }
  if (gmtoff == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes of the absolute offset are kept and seconds are dropped: -16200 s gives
    // "-04:30".
    long mins = std::labs(gmtoff) / 60;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", gmtoff < 0 ? '-' : '+', mins / 60, mins % 60);
    out.append(z);
  }
  return out;
}

}  // namespace ostrel::timefmt
