// libcurl pieces shared by the tests that speak HTTP to a server: collect the
// body, collect the header fields (names in lower case), feed an upload, and
// set a request's method, header lines and body on an easy handle.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

/// What a request carries besides its URL: the method, header lines ("Name: value")
/// and at most one of a body sent with its length and one sent without.
struct Outgoing {
  const std::string& method;
  const std::vector<std::string>& headers;
  const std::optional<std::string>& body;     // sent with Content-Length
  const std::optional<std::string>& chunked;  // sent without a length (chunked on HTTP/1.1)
  bool h2 = false;
};

/// Sets method, header lines and body of `out` on `c`, with curl's own
/// "Expect: 100-continue" turned off. A chunked body is fed from `up`, which must
/// outlive the transfer; so must the returned list (free it with
/// curl_slist_free_all afterwards).
inline curl_slist* setRequest(CURL* c, const Outgoing& out, Upload& up) {
  curl_slist* hs = nullptr;
  for (const auto& h : out.headers) hs = curl_slist_append(hs, h.c_str());
  if (out.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, out.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
  } else if (out.chunked) {
    up.data = *out.chunked;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    if (!out.h2) hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
  }
  if (out.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (out.method != "GET" || out.body || out.chunked) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  }
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  return hs;
}

}  // namespace ostrel::testing::curlio
