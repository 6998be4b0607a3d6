// Private to the core client: a connection as its pool sees it, and what a
// connection tells its pool. The pool knows no more of a connection than this
// (upstream_conn.h has the one to the core; the pool's tests have a fake).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/call.h"

namespace ostrel::core::detail {

class PoolConn;

/// What a connection reports about the call it serves (or, idle, about
/// itself). Each report ends the connection's part in that call; finishing
/// the call is the pool's.
class ConnEvents {
 public:
  /// The answer arrived whole (c.status and c.body are set); reusable: the
  /// connection may serve another call.
  virtual void answered(PoolConn& k, Call& c, bool reusable) = 0;
  /// The call failed on k, which is of no further use. retryable: the request
  /// may never have reached the core.
  virtual void failed(PoolConn& k, Call& c, Failure why, std::string text, bool retryable) = 0;
  /// An idle connection ended: the core closed it, or sent something unasked.
  virtual void dropped(PoolConn& k) = 0;

 protected:
  ~ConnEvents() = default;
};

/// One connection. The state and the call are kept here, so that every kind
/// of connection moves between them alike:
///
///   open: Connecting (then Busy, once the call is sent)
///   send: Busy         rest: Idle          close: Closed (for good)
class PoolConn : public std::enable_shared_from_this<PoolConn> {
 public:
  enum class State : std::uint8_t { Connecting, Busy, Idle, Closed };

  virtual ~PoolConn() = default;

  State state() const { return state_; }
  /// The call it serves; null when idle or closed.
  Call* call() const { return call_; }

  /// Connects, then sends c.
  void open(Call& c) {
    call_ = &c;
    state_ = State::Connecting;
    onOpen();
  }
  /// Sends c on the connection.
  void send(Call& c) {
    call_ = &c;
    state_ = State::Busy;
    onSend(c);
  }
  /// Waits, unused, for the next call.
  void rest() {
    call_ = nullptr;
    state_ = State::Idle;
    onRest();
  }
  /// Ends the connection; the call it served, if any, is left to the pool.
  void close() {
    if (state_ == State::Closed) return;
    call_ = nullptr;
    state_ = State::Closed;
    onClose();
  }

 protected:
  virtual void onOpen() = 0;
  virtual void onSend(Call& c) = 0;
  virtual void onRest() = 0;
  virtual void onClose() = 0;

 private:
  State state_ = State::Connecting;
  Call* call_ = nullptr;
};

}  // namespace ostrel::core::detail
