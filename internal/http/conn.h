// One accepted connection: its transport, its deadline, and the protocol
// session chosen after the handshake.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "http/session.h"
#include "http/transport.h"
#include "http/worker.h"

namespace ostrel::http::detail {

/// How long a shutdown waits for a request that may already be on its way to
/// a connection with none in progress: a client cannot know the connection is
/// closing, and its request may still be in flight, or held back in its own
/// send queue until its last handshake message is acknowledged.
inline constexpr auto kShutdownGrace = std::chrono::milliseconds(500);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Worker& w, Shared& sh);
  ~Conn();

  /// Handshake, protocol choice, then serving until the connection ends;
  /// self keeps the connection alive for as long as it runs.
  asio::awaitable<void> run(std::shared_ptr<Conn> self);
  /// Runs run() on the worker's loop, cancellable through cancelRunning().
  static void start(const std::shared_ptr<Conn>& c);
  /// Cancels what run() waits on now (an HTTP/1.1 handler runs inside it).
  void cancelRunning() { cancel_.emit(asio::cancellation_type::terminal); }

  /// A deadline after which the connection is closed (checked every kTick);
  /// Clock::time_point::max() for none.
  void setDeadline(Clock::time_point t) { deadline_ = t; }
  Clock::time_point deadline() const { return deadline_; }
  /// At a shutdown, with no request in progress: the connection closes once
  /// kShutdownGrace has passed without one. Asked again, the moment does not
  /// move; a request that arrives sets its own deadlines.
  void graceAtShutdown() {
    const Clock::time_point until = now() + kShutdownGrace;
    if (until < deadline_) deadline_ = until;
  }
  /// The deadline passed.
  void expire();
  /// The worker's tick: see Session::trimIdle.
  void trimIdle() {
    if (session_) session_->trimIdle();
  }
  /// The server's time (see ServerOptions::clock).
  Clock::time_point now() const { return shared.now(); }
  Clock::time_point after(std::chrono::nanoseconds d) const {
    return d.count() > 0 ? now() + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point::max();
  }
  void closeNow();
  void beginShutdown();
  void cut();
  /// Called by the session as its serve() returns while the connection is
  /// idle: no coroutine of the connection stays suspended; one wait for the
  /// socket to become readable (or to close) runs serve() again.
  void park() { parked_ = true; }

  Transport t;
  Worker& worker;
  Shared& shared;
  tcp::endpoint remote;
  std::string remoteAddr;
  /// HTTP/2 without TLS and ALPN (prior knowledge); only the fuzz harness sets it.
  bool priorKnowledgeH2 = false;

 private:
  /// Runs a on the worker's loop, cancellable through cancelRunning().
  static void spawn(const std::shared_ptr<Conn>& c, asio::awaitable<void> a);
  /// Serves the session until it ends, or until it parks the connection.
  asio::awaitable<void> serveSession();
  void waitParked();

  Clock::time_point deadline_ = Clock::time_point::max();
  asio::cancellation_signal cancel_;
  std::unique_ptr<Session> session_;
  bool stopping_ = false;
  bool h2_ = false;
  bool parked_ = false;
};

}  // namespace ostrel::http::detail
