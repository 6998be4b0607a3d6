// The start of a connection from a trusted load balancer: the PROXY header
// that must come before TLS, and the client's address it names.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ostrel::http::detail {

class Conn;

/// Whether the connection's TCP peer lies in the server's proxyFrom blocks
/// and must send a PROXY header first. A peer that need not is the peer, and
/// is counted as such.
bool expectsProxyHeader(Conn& c);

/// Reads the PROXY header, before the connection's deadline: a header naming
/// a client makes that client the connection's remote address; LOCAL and
/// UNKNOWN keep the TCP peer. The header's bytes, and nothing after them, are
/// consumed. False when there is no valid header: the failure has been
/// counted and written as a diagnostics line, and the connection must close
/// without TLS.
boost::asio::awaitable<bool> readProxyHeader(Conn& c);

}  // namespace ostrel::http::detail
