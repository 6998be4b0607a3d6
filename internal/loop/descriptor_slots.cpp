#include "descriptor_slots.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

namespace ostrel::loop_slots {
namespace {

// 64 KiB of address space at a time; its pages become resident as slots are
// handed out. Taken only when a reactor's own free list is empty, that is when
// the number of open sockets reaches a new peak, so one lock is cheap enough.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kAlign = alignof(std::max_align_t);

struct FreeSlot {
  FreeSlot* next;
};

struct Store {
  std::mutex mutex;
  FreeSlot* free = nullptr;
  char* cursor = nullptr;
  char* end = nullptr;
  std::size_t slotSize = 0;
  std::size_t carved = 0;
};

Store& store() {
  static Store* s = new Store;  // outlives every reactor, static ones included
  return *s;
}

}  // namespace

void* take(std::size_t size) noexcept {
  size = (size + kAlign - 1) / kAlign * kAlign;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (s.slotSize == 0) s.slotSize = size;
  if (size != s.slotSize) return nullptr;  // one kind of state only
  if (s.free != nullptr) {
    FreeSlot* slot = s.free;
    s.free = slot->next;
    return slot;
  }
  if (static_cast<std::size_t>(s.end - s.cursor) < size) {
    void* chunk = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return nullptr;
    s.cursor = static_cast<char*>(chunk);
    s.end = s.cursor + kChunk;
  }
  void* slot = s.cursor;
  s.cursor += size;
  ++s.carved;
  return slot;
}

void give(void* slot) noexcept {
  if (slot == nullptr) return;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.free = new (slot) FreeSlot{s.free};
}

std::size_t carved() noexcept {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.carved;
}

}  // namespace ostrel::loop_slots
