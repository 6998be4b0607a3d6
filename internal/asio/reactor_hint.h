// A hint to Asio's epoll reactor about a socket's input.
//
// After a read completes the reactor cannot tell whether the socket still
// holds input, so the next read armed on it first tries the socket, and on a
// keep-alive connection that waits for its next answer this try finds it
// empty: one wasted receive per exchange. A receive that came back short of
// its buffer did read all there was, and saying so lets the next read wait
// for readiness straight away. Input that arrives later is announced by the
// reactor as usual.
//
// Only for sockets whose loop runs on one thread: the hint must come before
// the loop looks for events again, in the handler of the short read.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace ostrel::asio_hint {

/// The last receive on s came back short: s holds no more input now.
void inputDrained(boost::asio::ip::tcp::socket& s) noexcept;

}  // namespace ostrel::asio_hint
