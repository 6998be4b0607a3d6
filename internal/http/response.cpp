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

namespace {

// "Date: <now>\r\n", formatted once a second on each thread.
constexpr std::size_t kDateAt = 6;  // where the value starts in the field line
std::string_view dateField() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> buf{'D', 'a', 't', 'e', ':', ' '};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = kDateAt + std::strftime(buf.data() + kDateAt, buf.size() - kDateAt - 2, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    buf[len++] = '\r';
    buf[len++] = '\n';
    last = now;
  }
  return std::string_view(buf.data(), len);
}

}  // namespace

std::string_view httpDate() {
  std::string_view f = dateField();
  return f.substr(kDateAt, f.size() - kDateAt - 2);
}

std::string_view httpDateField() { return dateField(); }

bool answerFieldAllowed(std::string_view name) {
  // The bytes no name may hold, one table lookup a byte.
  static constexpr auto kRefused = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(":\r\n \t")) t[c] = true;
    return t;
  }();
  if (name.empty()) return false;
  // Eight bytes at a time while none is a blank, a control or ':'.
  constexpr std::uint64_t kColons = 0x0101010101010101 * ':';
  std::size_t i = 0;
  while (i + 8 <= name.size()) {
    const std::uint64_t w = wordAt(name, i);
    if (hasByteBelow(w, ' ' + 1) || hasByteBelow(w ^ kColons, 1)) break;
    i += 8;
  }
  for (; i < name.size(); ++i) {
    if (kRefused[static_cast<unsigned char>(name[i])]) return false;
  }
  // The server's own fields, told apart by length before any compare.
  switch (name.size()) {
    case 7: return !asciiEqualFold(name, "Upgrade");
    case 10: return !asciiEqualFold(name, "Connection") && !asciiEqualFold(name, "Keep-Alive");
    case 14: return !asciiEqualFold(name, "Content-Length");
    case 16: return !asciiEqualFold(name, "Proxy-Connection");
    case 17: return !asciiEqualFold(name, "Transfer-Encoding");
    default: return true;
  }
}

}  // namespace ostrel::http::detail
