/*
 * Writes lines headed by a timestamp to standard error, and formats the peer endpoints they name.
 * diag puts the local time as "YYYY/MM/DD HH:MM:SS " before each line; endpointText puts IPv6
 * addresses in brackets so the port stays separate.
 */
#include "http/diag.h"

#include <unistd.h>

#include <ctime>

namespace ostrel::http::detail {

void diag(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[32];
  std::size_t n = std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(head, n);
  line.append(msg);
  line.push_back('\n');
  // One write per line so lines from several loops never interleave.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

}  // namespace ostrel::http::detail
