// The start of a connection from a trusted load balancer: the PROXY header
// that must come before TLS, and the client's address it names.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ostrel::http::detail {

class Conn;

/// Learns the connection's peer. A TCP peer outside the server's proxyFrom
/// blocks is the peer (nothing is read). One inside must send a PROXY header
/// first, before its deadline: a header naming a client makes that client
/// the connection's remote address; LOCAL and UNKNOWN keep the TCP peer. The
/// header's bytes, and nothing after them, are consumed. False when there is
/// no valid header: the failure has been counted and written as a
/// diagnostics line, and the connection must close without TLS.
boost::asio::awaitable<bool> learnPeer(Conn& c);

}  // namespace ostrel::http::detail
