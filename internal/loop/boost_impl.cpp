// The one translation unit that compiles Asio, Asio's SSL layer and Beast (the
// build defines *_SEPARATE_COMPILATION everywhere else), and the only one that
// reaches into Asio's private parts. The hook is a build option
// (OSTREL_DESCRIPTOR_SLOTS; the presets turn it on), is written against the
// epoll reactor of Boost 1.81, and stops the build on any other Boost: there,
// turn the option off, or port the hook.
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include <new>
#include <string_view>

#include "loop/descriptor_slots.h"
#include "loop/hooks.h"

#if OSTREL_DESCRIPTOR_SLOTS
#if BOOST_VERSION != 108100
#error \
    "The loop hook reaches into the epoll reactor of Boost 1.81 only. Configure with -DOSTREL_DESCRIPTOR_SLOTS=OFF; on Boost 1.89 and later give the descriptor states their pages through io_context(std::allocator_arg, alloc) instead."
#endif
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || !defined(BOOST_ASIO_HAS_EPOLL)
#error "The loop hook needs Asio's epoll reactor. Configure with -DOSTREL_DESCRIPTOR_SLOTS=OFF."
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

}  // namespace boost::asio::detail

namespace ostrel::loop {

std::string_view hooks() noexcept {
#if OSTREL_DESCRIPTOR_SLOTS
  return "descriptor_slots";
#else
  return "none";
#endif
}

}  // namespace ostrel::loop

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
