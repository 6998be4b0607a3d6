#include "http/request.h"

#include <algorithm>

namespace ostrel::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.first == name) return p.second;
  }
  return {};
}

void Request::setValue(int key, void* v) {
  for (auto& kv : values_) {
    if (kv.first == key) {
      kv.second = v;
      return;
    }
  }
  values_.emplace_back(key, v);
}

void* Request::value(int key) const {
  for (const auto& kv : values_) {
    if (kv.first == key) return kv.second;
  }
  return nullptr;
}

}  // namespace ostrel::http
