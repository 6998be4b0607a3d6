// Durations and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::timefmt {

/// Parses a duration text: an optional sign, then one or more decimal numbers
/// each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), e.g.
/// 30s, 1m30s, 1.5h, -2m; a lone 0 needs no unit. Fails with a message that
/// quotes the text, such as: time: missing unit in duration "10".
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

/// An instant: seconds since the Unix epoch and nanoseconds within the second.
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;  // 0..999999999
  friend auto operator<=>(const Time&, const Time&) = default;
};

Time now();

/// Parses an RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss, an optional fraction
/// of a second, then "Z" or +hh:mm / -hh:mm. Fields are range-checked (day
/// within the month). nullopt when the text is not of that form.
std::optional<Time> parseRFC3339(std::string_view s);

/// The span b - a in nanoseconds, saturating at the int64 limits.
std::int64_t subSaturating(const Time& b, const Time& a);

/// The instant in UTC to the whole second: 2024-05-01T08:00:00Z (the fraction
/// dropped, not rounded).
std::string formatUTCSeconds(const Time& t);

/// The instant in the process's local time zone with up to nine fraction digits,
/// trailing zeros dropped (no point when zero), "Z" when the zone's offset is
/// zero and ±hh:mm otherwise: 2024-05-01T10:00:00.5+02:00.
std::string formatLocalNano(const Time& t);

}  // namespace ostrel::timefmt
