// Giving freed memory back to the system after a wave of connections.
#pragma once

namespace ostrel {

/// Returns to the system what the allocator keeps of memory freed so far: with
/// jemalloc (the daemon links it), the calling thread's cache and every
/// arena's unused pages; with glibc's malloc, a trim of its heaps. Costs a few
/// system calls: call it after a burst, not per request.
void releaseFreedMemory();

/// With jemalloc, starts its background thread, which gives freed pages back
/// to the system on a timer; nothing with glibc's malloc. Call it once the
/// signal mask is set: the allocator blocks every signal of the calling thread
/// while it creates the thread.
void startBackgroundRelease();

/// Whether jemalloc serves this process's allocations.
bool jemallocInUse();

}  // namespace ostrel
