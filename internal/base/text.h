// Small text helpers shared by the protocol modules.
#pragma once

#include <string_view>

namespace ostrel {

/// Equal ignoring the case of ASCII letters only: header names, schemes, host
/// names. Bytes outside A-Z/a-z must match exactly, whatever the locale.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ostrel
