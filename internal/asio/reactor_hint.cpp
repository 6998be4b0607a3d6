#include "reactor_hint.h"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>

namespace boost::asio::detail {

// The reactor keeps whether a read may be tried at once in each socket's
// state, where only it and its object pool may look; this tag gives the pool's
// access to the hint below.
struct OstrelInputDrained {};

#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
template <>
OstrelInputDrained* object_pool_access::create<OstrelInputDrained, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  conditionally_enabled_mutex::scoped_lock lock(s->mutex_);
  s->try_speculative_[epoll_reactor::read_op] = false;
  return nullptr;
}
#endif

}  // namespace boost::asio::detail

namespace ostrel::asio_hint {
namespace {

// The socket's implementation is a protected member; a pointer to it, taken
// in a derived class, reaches it from outside.
struct Access : boost::asio::ip::tcp::socket {
  static auto& impl(boost::asio::ip::tcp::socket& s) { return s.*(&Access::impl_); }
};

}  // namespace

void inputDrained(boost::asio::ip::tcp::socket& s) noexcept {
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  auto* state = Access::impl(s).get_implementation().reactor_data_;
  if (state != nullptr) {
    boost::asio::detail::object_pool_access::create<boost::asio::detail::OstrelInputDrained>(state);
  }
#else
  (void)s;  // other reactors: no hint, one receive more per exchange
#endif
}

}  // namespace ostrel::asio_hint
