#include "http/h2_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostrel::http::detail {

namespace {

constexpr std::size_t kMapMin = 8192;

struct alignas(16) BlockHead {
  std::size_t size;
  bool mapped;
};

void* allocBlock(std::size_t n, bool zero) {
  std::size_t total = n + sizeof(BlockHead);
  void* p = nullptr;
  bool mapped = n >= kMapMin;
  if (mapped) {
    // Fresh anonymous pages are zero already.
    p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  } else {
    p = zero ? std::calloc(1, total) : std::malloc(total);
    if (!p) return nullptr;
  }
  auto* h = static_cast<BlockHead*>(p);
  h->size = n;
  h->mapped = mapped;
  return h + 1;
}

void freeBlock(void* ptr, void*) {
  if (!ptr) return;
  auto* h = static_cast<BlockHead*>(ptr) - 1;
  if (h->mapped) {
    ::munmap(h, h->size + sizeof(BlockHead));
  } else {
    std::free(h);
  }
}

void* mallocBlock(std::size_t n, void*) { return allocBlock(n, false); }

void* callocBlock(std::size_t k, std::size_t n, void*) {
  if (n != 0 && k > static_cast<std::size_t>(-1) / n) return nullptr;
  return allocBlock(k * n, true);
}

void* reallocBlock(void* ptr, std::size_t n, void* u) {
  if (!ptr) return allocBlock(n, false);
  auto* h = static_cast<BlockHead*>(ptr) - 1;
  void* q = allocBlock(n, false);
  if (!q) return nullptr;
  std::memcpy(q, ptr, std::min(n, h->size));
  freeBlock(ptr, u);
  return q;
}

nghttp2_mem kMem = {nullptr, mallocBlock, freeBlock, callocBlock, reallocBlock};

}  // namespace

nghttp2_mem* h2Allocator() { return &kMem; }

}  // namespace ostrel::http::detail
