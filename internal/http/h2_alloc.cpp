#include "http/h2_alloc.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Defined when jemalloc is linked in (the daemon); null in programs that keep
// glibc's malloc (tests, sanitizer builds).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
extern "C" void* mallocx(std::size_t size, int flags) __attribute__((weak));

namespace ostrel::http::detail {

namespace {

constexpr std::size_t kMapMin = 8192;
// What the session asks malloc (not calloc) for while it is built, from this
// size up, are the rings of its two header tables.
constexpr std::size_t kRingMin = 1024;

// The mallocx flags for a jemalloc arena of its own (no thread cache), 0 when
// there is none. The rings of nghttp2's header tables are written only once
// an entry goes in: the answer encoder's never (its table is 0 bytes), the
// request decoder's only once a client indexes a field. Among other blocks
// their pages are resident all the same; in an arena that holds nothing else
// a page becomes resident only once one of its rings is written.
int ringArena() {
  static const int flags = [] {
    if (mallctl == nullptr || mallocx == nullptr) return 0;
    unsigned arena = 0;
    std::size_t len = sizeof arena;
    if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return 0;
    constexpr int kTcacheNone = 1 << 8;                        // MALLOCX_TCACHE_NONE
    return static_cast<int>((arena + 1) << 20) | kTcacheNone;  // MALLOCX_ARENA(arena)
  }();
  return flags;
}

}  // namespace

H2Memory::H2Memory() : mem_{this, mallocCb, freeCb, callocCb, reallocCb} {}

void* H2Memory::alloc(std::size_t n, bool zero) {
  if (n >= kMapMin) {
    // Fresh anonymous pages are zero already.
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // nghttp2 is C: a failure here must come back as null, not as an exception.
    try {
      mapped_.push_back({p, n});
    } catch (const std::bad_alloc&) {
      ::munmap(p, n);
      return nullptr;
    }
    if (building_ && !frameBuf_) frameBuf_ = p;
    return p;
  }
  // Heap blocks carry no header of their own: nghttp2 asks for powers of two
  // (its hash and ring tables), and a header would push each into the next
  // size class. Blocks from the ring arena are freed as any other.
  if (building_ && !zero && n >= kRingMin) {
    if (int flags = ringArena()) return mallocx(n, flags);
  }
  return zero ? std::calloc(1, n) : std::malloc(n);
}

bool H2Memory::isMapped(void* p) const {
  return std::any_of(mapped_.begin(), mapped_.end(), [p](const Mapped& m) { return m.p == p; });
}

std::size_t H2Memory::sizeOf(void* p) const {
  for (const Mapped& m : mapped_) {
    if (m.p == p) return m.len;
  }
  return ::malloc_usable_size(p);
}

void H2Memory::release(void* p) {
  if (!p) return;
  for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
    if (it->p == p) {
      ::munmap(p, it->len);
      mapped_.erase(it);
      if (p == frameBuf_) frameBuf_ = nullptr;
      return;
    }
  }
  std::free(p);
}

void H2Memory::releaseFrameBuffer() {
  for (const Mapped& m : mapped_) {
    if (m.p == frameBuf_) ::madvise(m.p, m.len, MADV_DONTNEED);
  }
}

void* H2Memory::mallocCb(std::size_t n, void* self) { return static_cast<H2Memory*>(self)->alloc(n, false); }

void H2Memory::freeCb(void* p, void* self) { static_cast<H2Memory*>(self)->release(p); }

void* H2Memory::callocCb(std::size_t k, std::size_t n, void* self) {
  if (n != 0 && k > static_cast<std::size_t>(-1) / n) return nullptr;
  return static_cast<H2Memory*>(self)->alloc(k * n, true);
}

void* H2Memory::reallocCb(void* p, std::size_t n, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  if (!p) return m->alloc(n, false);
  if (n < kMapMin && !m->isMapped(p)) return std::realloc(p, n);
  void* q = m->alloc(n, false);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, m->sizeOf(p)));
  m->release(p);
  return q;
}

}  // namespace ostrel::http::detail
