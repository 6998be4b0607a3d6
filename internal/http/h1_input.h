// The input side of an HTTP/1.1 connection: one read kept pending (so a client
// that goes away is seen at once, even while its request runs), the bytes read
// but not parsed yet, and the pause that bounds what is read ahead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/conn.h"
#include "http/event.h"

namespace ostrel::http::detail {

class InputReader {
 public:
  /// What is read ahead while nobody waits for more.
  static constexpr std::size_t kReadAhead = 64 * 1024;

  /// onEnd runs once, when no more bytes will come.
  InputReader(Conn& c, std::function<void()> onEnd);

  /// Reads until the connection ends; self keeps the connection alive.
  asio::awaitable<void> run(std::shared_ptr<Conn> self);

  /// The bytes read and not parsed yet.
  asio::const_buffer input() const { return asio::buffer(in_.data() + off_, pending()); }
  std::size_t pending() const { return in_.size() - off_; }
  /// The first n bytes of input() were parsed.
  void consume(std::size_t n);

  /// Waits until more bytes arrived, the input ended or wake() ran. A parser
  /// that needs more than is buffered may let the buffer grow up to limit
  /// bytes (never less than kReadAhead); past that nothing more is read.
  asio::awaitable<void> waitData(std::size_t limit = kReadAhead);
  /// Whether waitData(limit) could bring nothing more.
  bool full(std::size_t limit = kReadAhead) const { return pending() >= std::max(limit, kReadAhead); }

  /// No more bytes will come: the peer closed, a read failed, or the
  /// connection was closed.
  bool ended() const { return ended_; }
  /// Between requests: TLS record buffers are released while the read waits.
  void setIdle(bool idle) { idle_ = idle; }
  bool idle() const { return idle_; }
  /// Drops what is buffered and every byte read from now on; from then on
  /// waitData() returns only at the end of input or on wake().
  void discardAll();
  /// Gives back a large buffer once it is empty.
  void shrink();
  /// Gives back the buffer, whatever its size, when it holds nothing.
  void release();
  /// Wakes both sides (the connection is closing).
  void wake();

 private:
  std::size_t room() const;

  Conn& c_;
  std::function<void()> onEnd_;
  std::string in_;
  std::size_t off_ = 0;  // start of the unparsed bytes in in_
  std::size_t wantLimit_ = kReadAhead;
  bool ended_ = false;
  bool paused_ = false;
  bool wantData_ = false;
  bool discard_ = false;
  bool idle_ = false;
  Event dataEv_;
  Event spaceEv_;
};

}  // namespace ostrel::http::detail
