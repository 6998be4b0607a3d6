// The single-flight write pump of an HTTP/2 connection: gathers what nghttp2
// has to send into one buffer and writes it, trying without waiting first and
// waiting in one coroutine only when the socket is full. Nothing else calls
// nghttp2_session_mem_send.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/conn.h"

namespace ostrel::http::detail {

/// What the pump tells its connection.
class PumpHost {
 public:
  /// nghttp2 or the socket failed: the connection is over.
  virtual void pumpFailed() = 0;
  /// Everything nghttp2 had to say is written.
  virtual void pumpDrained() = 0;
  /// A write now waits for the peer to read.
  virtual void pumpBlocked() = 0;

 protected:
  ~PumpHost() = default;
};

class WritePump {
 public:
  WritePump(Conn& c, PumpHost& host) : c_(c), host_(host) {}
  WritePump(const WritePump&) = delete;
  WritePump& operator=(const WritePump&) = delete;

  void attach(nghttp2_session* ng) { ng_ = ng; }

  /// A handler read n bytes of stream id: their window goes back to the peer.
  void consume(std::int32_t id, std::size_t n);
  /// n received bytes nobody will read: the connection window gets them back
  /// with the next write.
  void discard(std::size_t n) { pendingConsume_ += n; }

  /// Writes until nghttp2 has nothing more or the socket is full.
  void kick();
  /// Runs kick() once the loop has run what is queued, so answers finished in
  /// the same turn leave in one write.
  void kickSoon();

  /// The frame nghttp2 is handing over now is the last: it and what was
  /// gathered before it are written, nothing after it.
  void lastFrame() { last_ = true; }

  /// A write is waiting for the peer; blockedSince() tells since when.
  bool blocked() const { return writing_; }
  Clock::time_point blockedSince() const { return blockedSince_; }
  /// Nothing written is pending.
  bool idle() const { return !writing_ && out_.empty(); }
  /// Whether nghttp2 has written frames since the last call, which starts the
  /// count anew.
  bool takeWritten() { return std::exchange(wrote_, false); }
  /// Gives back the gathering buffer (only while idle()).
  void releaseBuffer() { std::string().swap(out_); }

 private:
  bool fill();
  asio::awaitable<void> wait(std::shared_ptr<Conn> self);

  Conn& c_;
  PumpHost& host_;
  nghttp2_session* ng_ = nullptr;
  std::string out_;
  std::size_t outOff_ = 0;
  std::size_t pendingConsume_ = 0;
  Clock::time_point blockedSince_{};
  bool writing_ = false;
  bool kickQueued_ = false;
  bool wrote_ = false;
  bool failed_ = false;
  bool last_ = false;
};

}  // namespace ostrel::http::detail
