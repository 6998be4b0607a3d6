// The free-form decoder on arbitrary answers. A decoded object, written out
// and decoded again, must write out the same bytes (numbers are doubles after
// the first pass, so nothing may change on the second).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Parsed p = json::parseFirst(text);
  if (p.err) return 0;
  json::Object first;
  if (core::decodeFreeForm(p.value, first)) return 0;
  std::string once = json::toString(json::Value(first));

  json::Parsed again = json::parseFirst(once);
  if (again.err || again.consumed != once.size()) __builtin_trap();
  json::Object second;
  if (core::decodeFreeForm(again.value, second)) __builtin_trap();
  if (json::toString(json::Value(second)) != once) __builtin_trap();
  return 0;
}
