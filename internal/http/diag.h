// Diagnostics lines on standard error, and the peer addresses they name.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace ostrel::http::detail {

/// A diagnostics line on standard error, headed by the local date and time.
void diag(std::string_view msg);

/// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace ostrel::http::detail
