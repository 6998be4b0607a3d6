// Private to the core client: the steps that make a new connection ready for
// its first request, in the order they are taken: connect (to the core, or to
// the proxy in front of it), tunnel (CONNECT through that proxy, for an https
// core), handshake (TLS with the core). Each returns why it failed, or "".
//
// A connection closed while a step waits has the step's wait cancelled; where
// a step waits twice, `closed` is asked in between, and a closed connection
// ends the step there (what it returns then is not looked at).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/dial_target.h"
#include "core/upstream.h"

namespace ostrel::core::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;

/// Connects sock to host:port, looking a name up with resolver (made here);
/// the socket is then non-blocking, without Nagle's delay.
asio::awaitable<std::string> connect(tcp::socket& sock, std::optional<tcp::resolver>& resolver, const std::string& host,
                                     std::uint16_t port, const std::function<bool()>& closed);

/// Asks the proxy at the other end of sock for a tunnel to the core at
/// to.host, to.port.
/// buf is the connection's read buffer: the proxy's answer is read into it,
/// and nothing may follow that answer.
asio::awaitable<std::string> tunnel(tcp::socket& sock, boost::beast::flat_buffer& buf, const DialTarget& to,
                                    const std::function<bool()>& closed);

/// The TLS handshake with host (SNI and the certificate checked for that name
/// or address), resuming the session cache keeps, and keeping the new one.
asio::awaitable<std::string> handshake(TlsStream& tls, const std::string& host, SessionCache& cache);

}  // namespace ostrel::core::detail
