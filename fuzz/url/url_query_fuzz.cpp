// Query parsing and the percent codings on arbitrary bytes: nothing crashes,
// every escape decodes back to its input, and an encoded query parses back to
// the same pairs in key order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::url;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Query q = parseQuery(text);
  for (const auto& [k, v] : q) {
    if (first(q, k) == std::nullopt) {
      std::abort();
    }
    (void)v;
  }
  Query sorted = q;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (parseQuery(encodeQuery(q)) != sorted) {
    std::abort();
  }

  (void)unescapePath(text);
  (void)formUnescape(text);
  if (unescapePath(escapePathSegment(text)) != text || unescapePath(escapePath(text)) != text ||
      formUnescape(formEscape(text)) != text) {
    std::abort();
  }
  return 0;
}
