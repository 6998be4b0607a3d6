/*
 * Moves nghttp2's output to the socket: fill() drains nghttp2_session_mem_send into out_, kick()
 * writes without waiting, and on would_block the wait coroutine finishes the write and kicks
 * again. writing_ keeps one write in flight; kickQueued_ merges kickSoon() calls into one posted
 * kick.
 */
#include "http/h2_pump.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace ostrel::http::detail {

namespace {
constexpr std::size_t kOutHigh = 64 * 1024;  // bytes gathered per write
}

void WritePump::consume(std::int32_t id, std::size_t n) {
  if (ng_) nghttp2_session_consume(ng_, id, n);
  kickSoon();
}

void WritePump::kickSoon() {
  if (kickQueued_) return;
  kickQueued_ = true;
  // The shared_ptr keeps the connection alive until the posted kick runs.
  asio::post(c_.worker.ioc, [this, self = c_.shared_from_this()] {
    kickQueued_ = false;
    kick();
  });
}

bool WritePump::fill() {
  if (pendingConsume_ > 0) {
    // Discarded bytes are credited just before sending, so their window update can leave in this
    // batch.
    nghttp2_session_consume_connection(ng_, pendingConsume_);
    pendingConsume_ = 0;
  }
  // Stops at about 64 KiB or once last_ is set, so nothing after the last frame is taken.
  while (!last_ && out_.size() < kOutHigh) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    wrote_ = true;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

void WritePump::kick() {
  if (writing_ || failed_ || !ng_ || c_.t.closed()) return;
  for (;;) {
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      if (!fill()) {
        failed_ = true;
        host_.pumpFailed();
        return;
      }
      if (out_.empty()) break;
    }
    error_code ec;
    outOff_ += c_.t.tryWrite(out_.data() + outOff_, out_.size() - outOff_, ec);
    if (ec == asio::error::would_block) {
      writing_ = true;
      blockedSince_ = c_.now();
      host_.pumpBlocked();
      asio::co_spawn(c_.worker.ioc, wait(c_.shared_from_this()), asio::detached);
      return;
    }
    if (ec) {
      failed_ = true;
      host_.pumpFailed();
      return;
    }
  }
  // A buffer grown past 256 KiB is freed rather than kept.
  if (out_.capacity() > 4 * kOutHigh) std::string().swap(out_);
  host_.pumpDrained();
}

asio::awaitable<void> WritePump::wait([[maybe_unused]] std::shared_ptr<Conn> self) {
  error_code ec = co_await c_.t.writeAll(std::string_view(out_).substr(outOff_));
  out_.clear();
  outOff_ = 0;
  writing_ = false;
  if (ec) {
    failed_ = true;
    host_.pumpFailed();
    co_return;
  }
  kick();
}

}  // namespace ostrel::http::detail
