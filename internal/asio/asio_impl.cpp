// The one translation unit that compiles Asio, Asio's SSL layer and Beast
// (the build defines *_SEPARATE_COMPILATION everywhere else).
#include <boost/asio/detail/epoll_reactor.hpp>

#include <new>

#include "descriptor_slots.h"

// The epoll reactor's per-descriptor states come from their own pages (see
// descriptor_slots.h). The reactor makes and destroys them only in the code
// compiled below, so these specialisations are seen wherever they are used.
namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* slot = ostrel::asio_slots::take(sizeof(epoll_reactor::descriptor_state));
  if (slot == nullptr) throw std::bad_alloc();
  return new (slot) epoll_reactor::descriptor_state(locking);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  ostrel::asio_slots::give(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
