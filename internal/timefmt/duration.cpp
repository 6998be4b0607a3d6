// Duration texts: [-+]?([0-9]*(\.[0-9]*)?[a-z µμ]+)+, or a lone 0.
#include <cstdint>
#include <string>
#include <string_view>

#include "timefmt/timefmt.h"

namespace ostrel::timefmt {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

// The text in double quotes; quotes and backslashes escaped, control and
// non-ASCII bytes as \xNN, so the message stays printable whatever came in.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<std::chrono::nanoseconds> invalid(std::string_view orig) {
  return {{}, Error::make("time: invalid duration " + quote(orig))};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // us, µs (U+00B5), μs (U+03BC)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return {std::chrono::nanoseconds(0), {}};
  }
  if (s.empty()) {
    return invalid(orig);
  }
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) {
      return invalid(orig);
    }
    // Whole part; more than 2^63 is an overflow.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) {
        return invalid(orig);
      }
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) {
        return invalid(orig);
      }
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits are read and ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) {
          continue;
        }
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) {
      return invalid(orig);  // ".s", "-.s"
    }

    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) {
      ++i;
    }
    if (i == 0) {
      return {{}, Error::make("time: missing unit in duration " + quote(orig))};
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return {{}, Error::make("time: unknown unit " + quote(u) + " in duration " + quote(orig))};
    }
    if (v > kLimit / unit) {
      return invalid(orig);
    }
    v *= unit;
    if (f > 0) {
      // The fraction of an hour needs double precision to stay exact to the
      // nanosecond; f*unit/scale is at most 3.6e12 here.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) {
        return invalid(orig);
      }
    }
    total += v;
    if (total > kLimit) {
      return invalid(orig);
    }
  }
  if (neg) {
    // total <= 2^63: -2^63 is representable.
    return {std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total)), {}};
  }
  if (total > kLimit - 1) {
    return invalid(orig);
  }
  return {std::chrono::nanoseconds(static_cast<std::int64_t>(total)), {}};
}

}  // namespace ostrel::timefmt
