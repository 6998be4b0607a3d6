// The free-form decoder on arbitrary answers. Written out, decoded and written
// again, a decoded object must settle after one round (the first may still
// change text: invalid UTF-8 becomes U+FFFD); numbers are doubles from the
// first pass on, so none of them may move.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/decode.h"

using namespace ostrel;

namespace {

// Decodes text as a free-form answer and writes it out; traps when text is
// not one complete JSON value or does not decode.
std::string roundTrip(const std::string& text) {
  json::Parsed p = json::parseFirst(text);
  if (p.err || p.consumed != text.size()) __builtin_trap();
  json::Object o;
  if (core::decodeFreeForm(std::move(p.value), o)) __builtin_trap();
  return json::toString(json::Value(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Parsed p = json::parseFirst(text);
  if (p.err) return 0;
  json::Object first;
  if (core::decodeFreeForm(std::move(p.value), first)) return 0;
  std::string once = json::toString(json::Value(first));
  std::string twice = roundTrip(once);
  if (roundTrip(twice) != twice) __builtin_trap();
  return 0;
}
