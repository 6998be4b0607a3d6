// Waiting for a socket's input with one system call fewer.
//
// Asio's reactor cannot tell whether a socket still holds input after a read,
// so it either tries the socket again before waiting (a read op), or
// re-registers it with epoll so that epoll looks again (async_wait). On a
// keep-alive connection that waits for its next message, both cost one system
// call per message. A receive that came back short of its buffer, or empty,
// took all the bytes there were; saying so right after it lets the next wait
// be queued as it is. Input that arrives later is announced by the reactor as
// usual, and if the reactor saw any input in between, the wait completes at
// once.
//
// The bytes are not all: the peer's end of the stream may have come with the
// last of them, in the same event, and epoll would not announce it again. So
// the first wait on a socket registers it again, as async_wait does, now also
// for the peer's half-close (EPOLLRDHUP); from then on the hint is taken only
// while the reactor's last event for the socket showed no end, hang-up or
// error. Once one did, every wait completes at once, and the receive after it
// finds the end.
//
// Only for sockets whose loop runs on one thread, and only with receives made
// by the caller (not Asio's read ops, whose completion may run after the
// reactor looked again). A wait with a connected cancellation slot takes
// Asio's own path.
//
// A build option (OSTREL_REACTOR_HINT, on in the presets) written against
// Boost 1.81's epoll reactor (see boost_impl.cpp). Without it inputDrained
// does nothing and asyncReadable is socket::async_wait(wait_read).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace ostrel::loop {

#if OSTREL_REACTOR_HINT
/// The receive just made on s came back short of its buffer, or empty.
void inputDrained(boost::asio::ip::tcp::socket& s) noexcept;

namespace detail {
/// Whether queueReadable may be used on s (an open socket, a known reactor).
bool canQueue(boost::asio::ip::tcp::socket& s) noexcept;
/// Queues op as s's wait for input.
void queueReadable(boost::asio::ip::tcp::socket& s, boost::asio::detail::reactor_op* op, bool continuation);
}  // namespace detail

/// Waits until s may be readable (signature void(error_code)), like
/// s.async_wait(wait_read), without re-registering s when inputDrained() was
/// the last word on it (after the first wait, which registers it again).
template <class Token>
auto asyncReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&s](auto handler) {
        using Handler = decltype(handler);
        namespace ad = boost::asio::detail;
        // A wait that can be cancelled on its own takes Asio's own path.
        if (boost::asio::get_associated_cancellation_slot(handler).is_connected() || !detail::canQueue(s)) {
          s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(handler));
          return;
        }
        using Op = ad::reactive_wait_op<Handler, boost::asio::ip::tcp::socket::executor_type>;
        bool cont = ::boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(boost::system::error_code(), handler, s.get_executor());
        detail::queueReadable(s, p.p, cont);
        p.v = p.p = 0;
      },
      token);
}
#else
inline void inputDrained(boost::asio::ip::tcp::socket&) noexcept {}

template <class Token>
auto asyncReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}
#endif

}  // namespace ostrel::loop
