// Duration texts: never crash; a failure carries a "time: " message and no value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timefmt/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), data ? size : 0);
  auto [d, err] = ostrel::timefmt::parseDuration(s);
  if (err && (err.text().rfind("time: ", 0) != 0 || d.count() != 0)) {
    std::abort();
  }
  // A sign in front negates: "-x" is -(x) whenever both parse (the minimum excepted).
  if (!err && !s.empty() && s[0] != '-' && s[0] != '+') {
    std::string neg = "-";
    neg.append(s);
    auto [n, nerr] = ostrel::timefmt::parseDuration(neg);
    if (nerr || n.count() != -d.count()) {
      std::abort();
    }
  }
  return 0;
}
