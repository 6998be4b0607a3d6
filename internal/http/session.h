// The protocol half of a connection: HTTP/1.1 or HTTP/2 over one transport.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/request.h"

namespace ostrel::http::detail {

class Conn;

class Session {
 public:
  virtual ~Session() = default;
  virtual asio::awaitable<void> serve() = 0;
  /// Graceful stop: idle after a short grace, in-flight after their answers.
  /// May come before serve(), which then starts with it.
  virtual void beginShutdown() = 0;
  /// The deadline passed: cancel whatever still runs.
  virtual void cut() = 0;
  /// The connection's deadline passed. A session that can deal with it short
  /// of closing (HTTP/2 resets only the streams past their own) does so, sets
  /// the next deadline and returns true; false closes the connection.
  virtual bool onDeadline() { return false; }
  /// Called every kTick: a session idle since before the last tick gives back
  /// what an idle connection need not hold, so that a busy one does not pay
  /// for giving it back and taking it again on every request.
  virtual void trimIdle() {}
};

std::unique_ptr<Session> makeH1(Conn& c);
std::unique_ptr<Session> makeH2(Conn& c);

}  // namespace ostrel::http::detail
