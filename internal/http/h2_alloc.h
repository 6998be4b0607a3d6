// The memory of one nghttp2 session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace ostrel::http::detail {

/// The allocator of one nghttp2 session. Small blocks come from malloc. Blocks
/// of 8 KiB and more come straight from mmap, so that pages nobody touched
/// never become resident (a recycled heap block would be, in full). The first
/// of them, made while the session is built, is nghttp2's 16 KiB frame buffer,
/// which lives as long as the session; releaseFrameBuffer() hands its pages
/// back while the connection is idle. The rings of the session's header
/// tables, also made then, come from a jemalloc arena of their own where
/// there is one (see ringArena in the source).
class H2Memory {
 public:
  H2Memory();
  ~H2Memory() = default;
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  /// What nghttp2_session_server_new3 takes; the session must be deleted
  /// before this object.
  nghttp2_mem* mem() { return &mem_; }
  /// On while the session is being built: the large block made then is the
  /// frame buffer, and the uncleared ones of 1 KiB and more are the rings.
  void expectFrameBuffer(bool on) { building_ = on; }
  /// Hands the frame buffer's pages back to the system; they read as zeros
  /// when next touched. Only while nghttp2 has nothing left to send (no frame
  /// is half taken out of the buffer).
  void releaseFrameBuffer();

 private:
  static void* mallocCb(std::size_t n, void* self);
  static void freeCb(void* p, void* self);
  static void* callocCb(std::size_t k, std::size_t n, void* self);
  static void* reallocCb(void* p, std::size_t n, void* self);
  void* alloc(std::size_t n, bool zero);
  void release(void* p);
  /// The size of a block handed out (at least what was asked for).
  std::size_t sizeOf(void* p) const;
  bool isMapped(void* p) const;

  struct Mapped {
    void* p;
    std::size_t len;
  };
  nghttp2_mem mem_;
  // The mapped blocks, usually just the frame buffer; they carry no header,
  // so that all of their pages can be given back.
  std::vector<Mapped> mapped_;
  void* frameBuf_ = nullptr;
  bool building_ = false;
};

}  // namespace ostrel::http::detail
