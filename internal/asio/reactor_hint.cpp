#include "reactor_hint.h"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>

// Written against the epoll reactor of Boost 1.81; elsewhere the hint does
// nothing and the wait is Asio's own.
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && defined(BOOST_ASIO_HAS_EPOLL)
#define OSTREL_REACTOR_HINT 1
#endif

#if defined(OSTREL_REACTOR_HINT)
namespace boost::asio::detail {

// Whether a read may be tried at once is kept in each socket's reactor state,
// where only the reactor and its object pool may look; this tag gives the
// pool's access to the hint.
struct OstrelInputDrained {};

template <>
OstrelInputDrained* object_pool_access::create<OstrelInputDrained, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  conditionally_enabled_mutex::scoped_lock lock(s->mutex_);
  s->try_speculative_[epoll_reactor::read_op] = false;
  return nullptr;
}

// Not a creation: the reactor a socket's state belongs to, found without the
// lookup by service type that use_service makes.
template <>
epoll_reactor* object_pool_access::create<epoll_reactor, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  return s->reactor_;
}

}  // namespace boost::asio::detail
#endif

namespace ostrel::asio_hint {
namespace {

namespace ad = boost::asio::detail;

// The socket's implementation is a protected member; a pointer to it, taken
// in a derived class, reaches it from outside.
struct Access : boost::asio::ip::tcp::socket {
  static auto& impl(boost::asio::ip::tcp::socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
};

}  // namespace

void inputDrained(boost::asio::ip::tcp::socket& s) noexcept {
#if defined(OSTREL_REACTOR_HINT)
  if (auto* state = Access::impl(s).reactor_data_) {
    ad::object_pool_access::create<ad::OstrelInputDrained>(state);
  }
#else
  (void)s;
#endif
}

namespace detail {

bool canQueue(boost::asio::ip::tcp::socket& s) noexcept {
#if defined(OSTREL_REACTOR_HINT)
  return s.is_open() && Access::impl(s).reactor_data_ != nullptr;
#else
  (void)s;
  return false;
#endif
}

void queueReadable(boost::asio::ip::tcp::socket& s, ad::reactor_op* op, bool continuation) {
#if defined(OSTREL_REACTOR_HINT)
  // As socket::async_wait does, but letting the reactor complete the wait at
  // once when it last saw input, instead of asking epoll again.
  auto& impl = Access::impl(s);
  auto* reactor = ad::object_pool_access::create<ad::epoll_reactor>(impl.reactor_data_);
  reactor->start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation, true);
#else
  (void)s, (void)op, (void)continuation;
#endif
}

}  // namespace detail
}  // namespace ostrel::asio_hint
