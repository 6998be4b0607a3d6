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

  /// Reads until the connection ends (or the reader parks); self keeps the
  /// connection alive.
  asio::awaitable<void> run(std::shared_ptr<Conn> self);
  /// Runs run() on the connection's loop unless it runs already; a park asked
  /// for is called off.
  void start();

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
  /// Asks the reader to stop at its next wait for the socket, and ends the
  /// wait it is in: an idle connection then holds no reader. Bytes already
  /// there are read first; stopping wakes waitData().
  void park();
  /// The reader stopped for park() (start() runs it again).
  bool parked() const { return parkAsked_ && !running_; }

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
  bool running_ = false;
  bool parkAsked_ = false;
  bool inWait_ = false;         // suspended in the wait for the socket
  bool waitCancelled_ = false;  // and park() cancelled that wait
  Event dataEv_;
  Event spaceEv_;
};

}  // namespace ostrel::http::detail
