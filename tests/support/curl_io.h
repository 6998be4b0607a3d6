// libcurl callbacks shared by the tests that speak HTTP to a server: collect the
// body, collect the header fields (names in lower case), feed an upload.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>

namespace ostrel::testing::curlio {

/// CURLOPT_WRITEFUNCTION; userdata: std::string*.
inline std::size_t collectBody(char* p, std::size_t sz, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

/// CURLOPT_HEADERFUNCTION; userdata: std::map<std::string, std::string>*.
inline std::size_t collectHeader(char* p, std::size_t sz, std::size_t n, void* ud) {
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = v;
  }
  return sz * n;
}

/// An upload fed to CURLOPT_READFUNCTION by `feed`.
struct Upload {
  std::string data;
  std::size_t off = 0;
};

inline std::size_t feed(char* p, std::size_t sz, std::size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  std::size_t k = std::min(sz * n, u->data.size() - u->off);
  std::memcpy(p, u->data.data() + u->off, k);
  u->off += k;
  return k;
}

}  // namespace ostrel::testing::curlio
