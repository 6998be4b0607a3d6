// Giving freed memory back to the system after a wave of connections.
#pragma once

namespace ostrel {

/// Returns to the system what the allocator keeps of memory freed so far: with
/// jemalloc (the daemon links it), the calling thread's cache and every
/// arena's unused pages; with glibc's malloc, a trim of its heaps; under a
/// sanitizer, whose allocator serves malloc, nothing. Costs a few system calls:
/// call it after a burst, not per request. Safe from any thread.
void releaseFreedMemory();

/// Once, before any thread starts and after the signal mask is set. With
/// jemalloc, starts its background thread, which gives freed pages back to the
/// system on a timer (the allocator blocks every signal of the calling thread
/// while it creates it). With glibc's malloc, one arena per HTTP loop plus the
/// main arena: more would only spread the memory freed after a wave over more
/// heaps. Under a sanitizer, nothing.
void setUpAllocator(unsigned loops);

}  // namespace ostrel
