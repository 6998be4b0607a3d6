/*
 * Implements Headers as a vector of name and value pairs, searched in order with ASCII case
 * folding, and Request::param's lookup of router parameters.
 */
#include "http/request.h"

#include <algorithm>

#include "base/text.h"

namespace ostrel::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // Returns the first matching field; later ones are seen only through all().
    if (asciiEqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Every field of that name goes first, then one is appended, so the new field ends up last.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for an ordinary request's fields at once rather than growing by doubling.
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(name, value);
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return asciiEqualFold(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& p : params) {
    // Names compare exactly, unlike header names; a missing one gives an empty view, the same as
    // an empty value.
    if (p.first == name) return p.second;
  }
  return {};
}

}  // namespace ostrel::http
