// Where Asio's epoll reactor keeps its per-descriptor state.
//
// The reactor never frees that state while it runs: a closed socket's state
// goes to a free list for the next socket, because an epoll event already
// fetched may still point at it. On the heap these states were allocated among
// each connection's other small objects, so after a wave of connections the
// pooled states, a few hundred bytes each, held on to most of the heap pages
// of that wave. Here they live packed side by side in pages of their own,
// which hold what the peak number of sockets needs and nothing more.
#pragma once

#include <cstddef>

namespace ostrel::loop_slots {

/// Storage for one state of `size` bytes (alignment of std::max_align_t at
/// most). Every call asks for the same size; nullptr when memory is exhausted
/// or for another size.
void* take(std::size_t size) noexcept;

/// Gives back storage from take(), for the next state to use.
void give(void* slot) noexcept;

/// Slots carved so far (in use or given back), for tests and diagnostics.
std::size_t carved() noexcept;

}  // namespace ostrel::loop_slots
