// The allocator of an nghttp2 session: heap blocks and mapped ones, and a
// realloc that keeps the bytes whichever kind each side of it is.
#include "http/h2_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using ostrel::http::detail::H2Memory;

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

bool zeros(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(H2Memory, ReallocKeepsTheBytesAcrossHeapAndMappedBlocks) {
  // 8 KiB and up are mapped; every pair of kinds, growing and shrinking.
  struct Case {
    std::size_t from, to;
  } cases[] = {{24, 1000}, {1000, 24}, {1000, 9000}, {9000, 20000}, {20000, 9000}, {9000, 100}, {4096, 8192}};
  for (const Case& c : cases) {
    H2Memory m;
    nghttp2_mem* mem = m.mem();
    void* p = mem->malloc(c.from, mem->mem_user_data);
    ASSERT_NE(p, nullptr);
    fill(p, c.from, 3);
    void* q = mem->realloc(p, c.to, mem->mem_user_data);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 3)) << c.from << " -> " << c.to;
    fill(q, c.to, 5);  // the whole new size is usable
    mem->free(q, mem->mem_user_data);
  }
}

TEST(H2Memory, CallocZeroesBothKinds) {
  H2Memory m;
  nghttp2_mem* mem = m.mem();
  std::vector<void*> blocks;
  for (std::size_t n : {std::size_t{64}, std::size_t{4096}, std::size_t{16384}}) {
    // A recycled heap block must come back zeroed too.
    void* dirty = mem->malloc(n, mem->mem_user_data);
    fill(dirty, n, 1);
    mem->free(dirty, mem->mem_user_data);
    void* p = mem->calloc(n / 8, 8, mem->mem_user_data);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(zeros(p, n)) << n;
    blocks.push_back(p);
  }
  EXPECT_EQ(mem->calloc(static_cast<std::size_t>(-1) / 2, 4, mem->mem_user_data), nullptr);
  for (void* p : blocks) mem->free(p, mem->mem_user_data);
}

TEST(H2Memory, SessionKeepsWorkingAfterItsFrameBufferIsReleased) {
  H2Memory m;
  nghttp2_session_callbacks* cbs = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  nghttp2_session* ng = nullptr;
  m.expectFrameBuffer(true);
  ASSERT_EQ(nghttp2_session_server_new3(&ng, cbs, nullptr, nullptr, m.mem()), 0);
  m.expectFrameBuffer(false);
  auto sendAll = [&] {
    std::vector<std::uint8_t> out;
    const std::uint8_t* d = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(ng, &d)) > 0;) out.insert(out.end(), d, d + n);
    return out;
  };
  nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, &iv, 1), 0);
    std::vector<std::uint8_t> out = sendAll();
    // A SETTINGS frame with one entry: length 6, type 4, stream 0, then the entry.
    const std::vector<std::uint8_t> want = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100};
    EXPECT_EQ(out, want) << "round " << round;
    m.releaseFrameBuffer();
  }
  nghttp2_session_del(ng);
  nghttp2_session_callbacks_del(cbs);
}

}  // namespace
