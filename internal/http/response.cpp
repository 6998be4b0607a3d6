#include "http/response.h"

#include <boost/beast/http/status.hpp>

#include <array>
#include <ctime>

#include "base/text.h"

namespace ostrel::http::detail {

std::string_view statusText(int code) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (s == "<unknown-status>") return {};
  return std::string_view(s.data(), s.size());
}

std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf.data(), len);
}

bool answerFieldAllowed(std::string_view name) {
  if (name.empty() || name.find_first_of(":\r\n \t") != std::string_view::npos) return false;
  for (std::string_view own :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    if (asciiEqualFold(name, own)) return false;
  }
  return true;
}

}  // namespace ostrel::http::detail
