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
}  // namespace

void setUpAllocator(unsigned loops) {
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
  ::malloc_trim(64 * 1024);
}

}  // namespace ostrel
