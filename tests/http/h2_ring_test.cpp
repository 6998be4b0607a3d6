// The allocator of an nghttp2 session with jemalloc linked in, as in the
// daemon: what the session asks malloc for while it is built, from 1 KiB up
// (the rings of its header tables), comes from an arena of its own; cleared
// blocks, small ones and those asked for later come from the usual one.
#include "http/h2_alloc.h"

#include <jemalloc/jemalloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

using ostrel::http::detail::H2Memory;

unsigned arenaOf(void* p) {
  unsigned arena = 0;
  std::size_t len = sizeof arena;
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &len, &p, sizeof p), 0);
  return arena;
}

TEST(H2Memory, HeaderTableRingsComeFromAnArenaOfTheirOwn) {
  H2Memory m;
  nghttp2_mem* mem = m.mem();
  void* u = mem->mem_user_data;
  void* before = mem->malloc(1024, u);
  m.expectFrameBuffer(true);
  void* ring = mem->malloc(1024, u);
  void* ring2 = mem->malloc(2048, u);
  void* cleared = mem->calloc(1, 1024, u);
  void* small = mem->malloc(48, u);
  m.expectFrameBuffer(false);
  void* after = mem->malloc(1024, u);

  const unsigned usual = arenaOf(before);
  EXPECT_NE(arenaOf(ring), usual);
  EXPECT_EQ(arenaOf(ring2), arenaOf(ring));
  for (void* p : {cleared, small, after}) EXPECT_EQ(arenaOf(p), usual);
  // Usable in full, and given back like any other block.
  std::memset(ring, 7, 1024);
  std::memset(ring2, 7, 2048);
  for (void* p : {before, ring, ring2, cleared, small, after}) mem->free(p, u);
}

}  // namespace
