#include "base/memory.h"

#include <malloc.h>

#include <cstddef>

// Defined when jemalloc is linked in (the daemon); null in programs that keep
// glibc's malloc (tests, sanitizer builds).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace ostrel {

namespace {

bool jemallocInUse() { return mallctl != nullptr; }

// Under a sanitizer its own allocator serves malloc and glibc's stays unused.
// Its mallopt is a no-op there, but malloc_trim is glibc's: the first call
// sets glibc's malloc up on the calling loop thread, without the locking or
// the thread accounting of a normal start. Two loops trimming at once then
// both hold the main arena, and the second of them to exit aborts the process
// ("a->attached_threads > 0"). Nothing there is ours to trim anyway.
constexpr bool sanitizerAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

void setUpAllocator(unsigned loops) {
  if (sanitizerAllocator()) return;
  if (!jemallocInUse()) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(loops + 1));
    return;
  }
  bool on = true;
  mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
}

void releaseFreedMemory() {
  if (jemallocInUse()) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: MALLCTL_ARENAS_ALL
    return;
  }
  if (!sanitizerAllocator()) ::malloc_trim(64 * 1024);
}

}  // namespace ostrel
