#include "http/h2_alloc.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrel::http::detail {

namespace {

constexpr std::size_t kMapMin = 8192;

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
    if (expectFrameBuf_) {
      expectFrameBuf_ = false;
      frameBuf_ = p;
    }
    return p;
  }
  // Heap blocks carry no header of their own: nghttp2 asks for powers of two
  // (its hash and ring tables), and a header would push each into the next
  // size class.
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
