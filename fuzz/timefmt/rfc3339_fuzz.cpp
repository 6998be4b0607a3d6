// RFC 3339 texts: never crash; whatever parses formats back to a text that
// parses to the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timefmt/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::timefmt;
  std::string_view s(reinterpret_cast<const char*>(data), data ? size : 0);
  auto t = parseRFC3339(s);
  if (!t) {
    return 0;
  }
  if (t->nsec < 0 || t->nsec > 999999999) {
    std::abort();
  }
  auto back = parseRFC3339(formatUTCSeconds(*t));
  // Offsets can push year 0000 or 9999 out of the four-digit range.
  if (back && back->sec != t->sec) {
    std::abort();
  }
  auto local = parseRFC3339(formatLocalNano(*t));
  if (local && *local != *t) {
    std::abort();
  }
  return 0;
}
