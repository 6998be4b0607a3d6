// The one translation unit that compiles Asio, Asio's SSL layer and Beast (the
// build defines *_SEPARATE_COMPILATION everywhere else), and the only one that
// reaches into Asio's private parts. Each hook is a build option
// (OSTREL_DESCRIPTOR_SLOTS, OSTREL_REACTOR_HINT; the presets turn them on), is
// written against the epoll reactor of Boost 1.81, and stops the build on any
// other Boost: there, turn the option off, or port the hook.
#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include <new>
#include <string_view>

#include "loop/descriptor_slots.h"
#include "loop/hooks.h"
#include "loop/reactor_hint.h"

#if OSTREL_DESCRIPTOR_SLOTS || OSTREL_REACTOR_HINT
#if BOOST_VERSION != 108100
#error \
    "The loop hooks reach into the epoll reactor of Boost 1.81 only. Configure with -DOSTREL_DESCRIPTOR_SLOTS=OFF -DOSTREL_REACTOR_HINT=OFF; on Boost 1.89 and later give the descriptor states their pages through io_context(std::allocator_arg, alloc) instead."
#endif
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || !defined(BOOST_ASIO_HAS_EPOLL)
#error \
    "The loop hooks need Asio's epoll reactor. Configure with -DOSTREL_DESCRIPTOR_SLOTS=OFF -DOSTREL_REACTOR_HINT=OFF."
#endif
#endif

namespace boost::asio::detail {

#if OSTREL_DESCRIPTOR_SLOTS
// The epoll reactor's per-descriptor states come from their own pages (see
// descriptor_slots.h). The reactor makes and destroys them only in the code
// compiled below, so these specialisations are seen wherever they are used.
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* slot = ostrel::loop_slots::take(sizeof(epoll_reactor::descriptor_state));
  if (slot == nullptr) throw std::bad_alloc();
  return new (slot) epoll_reactor::descriptor_state(locking);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  ostrel::loop_slots::give(o);
}
#endif

#if OSTREL_REACTOR_HINT
// Whether a read may be tried at once is kept in each socket's reactor state,
// where only the reactor and its object pool may look; these tags give the
// pool's access to the hint.
struct OstrelInputDrained {};
struct OstrelWatchEnd {};

// A receive that came back short took all the bytes, but the peer's end of
// the stream (a FIN, a reset) may have come in the same readiness event and
// still be unread: epoll, edge-triggered, will not announce it again. Once the
// socket is registered for EPOLLRDHUP, the last event the reactor took for it
// says whether the end had come by then; if it had, the next wait completes at
// once and the receive after it sees the end. An end that comes later is a new
// event.
template <>
OstrelInputDrained* object_pool_access::create<OstrelInputDrained, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  conditionally_enabled_mutex::scoped_lock lock(s->mutex_);
  if ((s->registered_events_ & EPOLLRDHUP) == 0) return nullptr;
  if ((s->task_result_ & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return nullptr;
  s->try_speculative_[epoll_reactor::read_op] = false;
  return nullptr;
}

// The first wait on a socket registers it again, as Asio's async_wait does,
// now for EPOLLRDHUP too; epoll then reports whatever is pending, and the
// events after it tell of the peer's end (above). True when the wait must
// take that path.
template <>
OstrelWatchEnd* object_pool_access::create<OstrelWatchEnd, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  conditionally_enabled_mutex::scoped_lock lock(s->mutex_);
  if ((s->registered_events_ & EPOLLRDHUP) != 0 || s->registered_events_ == 0 || s->shutdown_ ||
      !s->op_queue_[epoll_reactor::read_op].empty()) {
    return nullptr;
  }
  s->registered_events_ |= EPOLLRDHUP;
  return reinterpret_cast<OstrelWatchEnd*>(s);
}

// Not a creation: the reactor a socket's state belongs to, found without the
// lookup by service type that use_service makes.
template <>
epoll_reactor* object_pool_access::create<epoll_reactor, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* s) {
  return s->reactor_;
}
#endif

}  // namespace boost::asio::detail

#if OSTREL_REACTOR_HINT
namespace ostrel::loop {
namespace {

namespace ad = boost::asio::detail;

// The socket's implementation is a protected member; a pointer to it, taken
// in a derived class, reaches it from outside.
struct Access : boost::asio::ip::tcp::socket {
  static auto& impl(boost::asio::ip::tcp::socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
};

}  // namespace

void inputDrained(boost::asio::ip::tcp::socket& s) noexcept {
  if (auto* state = Access::impl(s).reactor_data_) {
    ad::object_pool_access::create<ad::OstrelInputDrained>(state);
  }
}

namespace detail {

bool canQueue(boost::asio::ip::tcp::socket& s) noexcept {
  return s.is_open() && Access::impl(s).reactor_data_ != nullptr;
}

void queueReadable(boost::asio::ip::tcp::socket& s, ad::reactor_op* op, bool continuation) {
  // As socket::async_wait does, but, after the first wait, letting the
  // reactor complete the wait at once when it last saw input, instead of
  // asking epoll again.
  auto& impl = Access::impl(s);
  auto* reactor = ad::object_pool_access::create<ad::epoll_reactor>(impl.reactor_data_);
  const bool first = ad::object_pool_access::create<ad::OstrelWatchEnd>(impl.reactor_data_) != nullptr;
  reactor->start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation, !first);
}

}  // namespace detail
}  // namespace ostrel::loop
#endif

namespace ostrel::loop {

std::string_view hooks() noexcept {
#if OSTREL_DESCRIPTOR_SLOTS && OSTREL_REACTOR_HINT
  return "descriptor_slots,reactor_hint";
#elif OSTREL_DESCRIPTOR_SLOTS
  return "descriptor_slots";
#elif OSTREL_REACTOR_HINT
  return "reactor_hint";
#else
  return "none";
#endif
}

}  // namespace ostrel::loop

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
